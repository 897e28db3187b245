/*
 * Starts the tool under test in a child process and checks what it printed, how it ended and what
 * it left on disk. choose_build adjusts the Build, copying binaries and putting words such as
 * setpriv, strace or valgrind in front. run_tool then has launch turn a ToolRun into one argument
 * list and environment, and run forks and executes that. The steps meet in the scratch directory,
 * where stream captures, the launcher's status and the tool logs lie under fixed names, so two
 * runs at once need separate ones. A snapshot taken before the run and one taken after it feed
 * compare_files, while compare_streams judges the Result.
 */
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#ifdef ZELMOAR_WINE
// Both branches define the same names, so the code below can test on_wine with a plain if and its
// Wine parts compile in every build.
const bool on_wine = true;
const char *const wine_launcher = ZELMOAR_LAUNCHER, *const wine_env = ZELMOAR_WINE_ENV,
		  *const wine_prefixes = ZELMOAR_WINE_PREFIX, *const wine_prefix_script = ZELMOAR_WINE_PREFIX_SCRIPT;
#else
const bool on_wine = false;
const char *const wine_launcher = "", *const wine_env = "", *const wine_prefixes = "", *const wine_prefix_script = "";
#endif
#ifdef ZELMOAR_EMULATOR
const char *const emulator = ZELMOAR_EMULATOR;
#else
const char *const emulator = "";
#endif
const bool emulated = emulator[0] != '\0';

// ---- Files ------------------------------------------------------------------

std::string image_bytes(size_t size)
{
	// A linear congruential generator modulo 2^32, seeded from the size. The top byte of each
	// state is taken because the low bits of such a generator repeat after short periods.
	std::string bytes(size, '\0');
	uint32_t x = 0x9E3779B9u ^ (uint32_t)size;
	for (size_t i = 0; i < size; i++) {
		x = x * 1664525u + 1013904223u;
		bytes[i] = (char)(x >> 24);
	}
	return bytes;
}

// Keeps offsets 0, 2, 4 and so on: "abcde" gives "ace", so an odd length rounds up and an empty
// image stays empty.
std::string even_bytes(const std::string &image)
{
	std::string out;
	for (size_t k = 0; k < image.size(); k += 2)
		out += image[k];
	return out;
}

std::string slurp(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// The size is first cut to the file's own, so a caller may pass SIZE_MAX without a huge
// allocation. fs::file_size throws if the file does not exist, and gcount trims the result if
// fewer bytes could be read.
std::string slurp_head(const fs::path &path, size_t size)
{
	std::string bytes(std::min<uintmax_t>(size, fs::file_size(path)), '\0');
	std::ifstream in(path, std::ios::binary);
	in.read(&bytes[0], (std::streamsize)bytes.size());
	bytes.resize((size_t)in.gcount());
	return bytes;
}

void spit(const fs::path &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << bytes;
	ASSERT_TRUE(out.good()) << path;
}

Snapshot snapshot(const fs::path &dir)
{
	std::map<std::string, std::string> entries;
	for (const auto &e : fs::recursive_directory_iterator(dir)) {
		std::string name = e.path().lexically_relative(dir).string();
		// Links are tested first because is_regular_file and is_directory follow them: a link to a
		// file would otherwise be recorded as that file's bytes.
		if (e.is_symlink())
			entries[name] = "-> " + fs::read_symlink(e.path()).string();
		else if (e.is_regular_file() && e.file_size() > ((uintmax_t)4 << 20))
			// The tool reads no further than 1 MiB; a huge sparse file need
			// not be read whole.
			entries[name] = std::to_string(e.file_size()) + " bytes starting " +
			                slurp_head(e.path(), (size_t)4 << 20);
		else if (e.is_regular_file())
			entries[name] = slurp(e.path());
		else if (e.is_directory())
			entries[name] = "<dir>";
		else
			entries[name] = "<other>";
	}
	return entries;
}

void RunDirectory::SetUp()
{
	// mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
	// pointer to a literal.
	char base[] = "/tmp/zelmoar-test-XXXXXX";
	ASSERT_NE(mkdtemp(base), nullptr);
	root = base;
	dir = root / "run";
	scratch = root / "scratch";
	fs::create_directory(dir);
	fs::create_directory(scratch);
}

void RunDirectory::TearDown()
{
	// If the run directory lost its owner permissions during a test, an ordinary user could not
	// delete what is in it, so they are added back first. The error_code overloads keep a failed
	// cleanup from throwing.
	std::error_code ignored;
	fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
	fs::remove_all(root, ignored);
}

// ---- A child process ----------------------------------------------------------

static int open_stream(Stream kind, const fs::path &capture, const fs::path &file, int *pipe_read)
{
	// Only captured creates its file; the three kinds on a named file need it to exist already.
	// The result is -1 for closed and for a failed open alike, and run then starts the child
	// without that descriptor. O_CLOEXEC keeps the descriptors out of other children started
	// meanwhile, which could otherwise hold a pipe open.
	switch (kind) {
	case captured:
		return open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	case appended:
		return open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	case rewritten:
		return open(file.c_str(), O_RDWR | O_CLOEXEC);
	case truncated:
		return open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	case dev_full:
		return open("/dev/full", O_WRONLY | O_CLOEXEC);
	case broken_pipe: {
		int p[2];
		if (pipe2(p, O_CLOEXEC) < 0)
			return -1;
		// With the read end gone before the child starts, its first write meets SIGPIPE, or EPIPE
		// if it ignores that signal.
		close(p[0]);
		return p[1];
	}
	case piped: {
		int p[2];
		if (pipe2(p, O_CLOEXEC) < 0)
			return -1;
		*pipe_read = p[0];
		return p[1];
	}
	case closed:
		break;
	}
	return -1;
}

static std::string read_all(int fd)
{
	std::string bytes;
	char buffer[4096];
	ssize_t n;
	// An interrupted read is retried with nothing appended. The loop ends at end of file, which on
	// a pipe comes only when every copy of the write end is closed.
	while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			bytes.append(buffer, (size_t)n);
	return bytes;
}

// The test's own environment with mine added, each replacing its namesake.
static std::vector<char *> environment(const std::vector<std::string> &mine)
{
	// The result borrows its pointers from mine and from environ, so both must stay unchanged
	// while it is in use.
	std::vector<char *> env;
	env.reserve(mine.size());
	for (const std::string &e : mine)
		env.push_back(const_cast<char *>(e.c_str()));
	// The comparison runs up to and including the '=', so "PATH=/x" replaces PATH but not PATHEXT.
	// Each entry of mine must therefore contain an '='.
	for (char **e = environ; *e; e++) {
		bool replaced = false;
		for (const std::string &m : mine)
			replaced |= strncmp(*e, m.c_str(), m.find('=') + 1) == 0;
		if (!replaced)
			env.push_back(*e);
	}
	env.push_back(nullptr);
	return env;
}

// Where execvp would find program on the test's PATH, looked up before the
// fork: the child may call only async-signal-safe functions, and execvpe
// is none.
static std::string on_path(const std::string &program)
{
	const char *path = getenv("PATH");
	if (program.find('/') != std::string::npos || !path)
		return program;
	std::stringstream dirs(path);
	std::string dir;
	while (std::getline(dirs, dir, ':')) {
		std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	return program;  // execve fails, and the child ends with 127
}

Result run(const Launch &r, const fs::path &scratch)
{
	int out_pipe = -1, err_pipe = -1, unused = -1;  // no case pipes standard input
	const Streams &s = r.streams;
	const fs::path file = s.file ? r.cwd / s.file : fs::path();
	// Wine gives /dev/null and a fresh tmpfs volume serial number 0, so an
	// output there could share /dev/null's identity; an empty file beside
	// the run cannot.
	int in = s.in != captured ? open_stream(s.in, scratch / "stdin", file, &unused)
	         : on_wine        ? open((scratch / "stdin").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)
	                          : open("/dev/null", O_RDONLY | O_CLOEXEC);
	// The streams are opened in the parent, before the fork. For a piped stream the read end lands
	// in out_pipe or err_pipe, which otherwise stay -1 and are skipped when the pipes are read.
	int out = open_stream(s.out, scratch / "stdout", file, &out_pipe);
	int err = open_stream(s.err, scratch / "stderr", file, &err_pipe);

	// The argument list, the environment and the program's path are all built before the fork,
	// since allocating memory is not async-signal-safe. They point into r, which outlives the
	// child's use of them.
	std::vector<char *> argv, env = environment(r.env);
	for (const std::string &a : r.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	const std::string program = on_path(r.argv.at(0));

	pid_t pid = fork();
	if (pid == 0) {
		// Only async-signal-safe calls from here on.
		if (r.own_process_group && setpgid(0, 0) < 0)
			_exit(125);
		// The descriptors are first copied to 10 or above, so that no dup2 overwrites one still
		// needed. Were out to be 0 and in 3, dup2(3, 0) alone would destroy out.
		int fds[3] = {in, out, err};
		int moved[3];
		for (int i = 0; i < 3; i++)
			moved[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
		// A missing stream is closed explicitly, or the child would inherit the test's own. dup2
		// clears close-on-exec on its copy, so 0 to 2 survive execve.
		for (int i = 0; i < 3; i++) {
			if (moved[i] < 0)
				close(i);
			else if (dup2(moved[i], i) < 0)
				_exit(125);
		}
		// Only the three streams, whatever the test inherited.
		if (close_range(3, ~0U, 0) < 0)
			_exit(125);
		// The limits come after the descriptors are in place: under an open-files limit of 10 or
		// less, the copies to 10 and above would fail.
		const std::pair<int, rlim_t> limits[] = {{RLIMIT_FSIZE, s.file_size_limit},
		                                         {RLIMIT_NOFILE, s.open_files_limit}};
		for (auto [resource, value] : limits) {
			// Soft and hard limit are set alike, so an unprivileged program cannot raise its limit
			// again.
			struct rlimit limit = {value, value};
			if (value != RLIM_INFINITY && setrlimit(resource, &limit) < 0)
				_exit(125);
		}
		if (chdir(r.cwd.c_str()) < 0)
			_exit(125);
		execve(program.c_str(), argv.data(), env.data());
		// 127 says that execve failed, as a shell would report it, while 125 marks a failed step
		// of the setup before it. _exit leaves the parent's buffered output and exit handlers
		// alone.
		_exit(127);
	}
	// Stored before the parent blocks in reading or waiting, so another thread can find the child
	// while it runs.
	if (r.pid)
		*r.pid = pid;
	// The parent must drop its copies before it reads: while it held a pipe's write end itself,
	// read_all would never see the end of file.
	for (int fd : {in, out, err})
		if (fd >= 0)
			close(fd);

	Result result;
	// Each stream's few lines fit in its pipe, so one may wait for the other.
	for (auto [fd, text] : {std::pair{out_pipe, &result.out}, {err_pipe, &result.err}})
		if (fd >= 0) {
			*text = read_all(fd);
			close(fd);
		}
	int wstatus;
	while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
	}
	// The exit status is only the low 8 bits of what the program returned; a child ended by a
	// signal gives -1.
	result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
	// The capture files are read after the wait, when the child has finished writing. For a stream
	// sent elsewhere, such as to a named file, the text stays empty.
	if (s.out == captured)
		result.out = slurp(scratch / "stdout");
	if (s.err == captured)
		result.err = slurp(scratch / "stderr");
	return result;
}

bool have_command(const char *command)
{
	// The name goes into the shell line as it stands, so it must be a plain command name.
	std::string probe = std::string("command -v ") + command + " >/dev/null 2>&1";
	return system(probe.c_str()) == 0;  // NOLINT(cert-env33-c): a fixed probe of PATH
}

// strace's own output goes to a file, so that the tool's standard error is
// the tool's alone.
// file "": every call, whatever it names.
static std::vector<std::string> strace(const fs::path &log, const fs::path &file,
                                       const std::vector<std::string> &filters)
{
	std::vector<std::string> words = {"strace", "-qq", "-o", log.string()};
	if (!file.empty())
		words.insert(words.end(), {"-P", file.string()});
	for (const std::string &filter : filters)
		words.insert(words.end(), {"-e", filter});
	return words;
}

// ---- The build under test -------------------------------------------------------

Build under_strace(const std::vector<std::string> &words)
{
	Build b;
	b.prefix = {"strace"};
	b.prefix.insert(b.prefix.end(), words.begin(), words.end());
	return b;
}

bool memcheck_run()
{
	const char *memcheck = getenv("ZELMOAR_MEMCHECK");
	return memcheck && strcmp(memcheck, "1") == 0;
}

// An unprivileged user must reach the binaries, which the build tree may
// not let it, so they are copied to scratch; root drops to that user.
void choose_build(bool unprivileged, const Injection &injection, const fs::path &root, const fs::path &scratch,
                  Build *b)
{
	if (unprivileged) {
		bool root_user = geteuid() == 0;
		if (on_wine) {
			if (root_user)
				b->wine_prefix = fs::weakly_canonical(fs::path(wine_prefixes) / "nobody").string();
			ASSERT_TRUE(fs::exists(b->wine_prefix + "/system.reg"))
				<< "no Wine prefix in " << b->wine_prefix;
			fs::copy_file(b->launcher, scratch / "zelmoar_launch.exe");
			b->launcher = (scratch / "zelmoar_launch.exe").string();
		}
		fs::path copy = scratch / fs::path(b->binary).filename();
		fs::copy_file(b->binary, copy);
		b->binary = copy.string();
		// mkdtemp makes its directory accessible to its owner alone. Another user needs to pass
		// through root to reach run and scratch, and to write in scratch to leave logs there.
		fs::permissions(root, fs::perms(0755));
		fs::permissions(scratch, fs::perms(0777));
		// setpriv is needed only when the test runs as root; any other user is unprivileged
		// already and runs the copies directly.
		if (root_user) {
			const std::string uid = std::to_string(ZELMOAR_UNPRIVILEGED_UID);
			b->prefix = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"};
		}
	}
	if (injection.syscall) {
		const Injection &i = injection;
		fs::path file = !i.file                           ? fs::path()
		                : i.file == std::string("stdout") ? scratch / "stdout"
		                                                  : root / "run" / i.file;
		// The count is used only together with a file. Syscall "write", file "stdout", nth 2 and
		// fault "error=EIO" give "-P", the capture file's path, "-e" and
		// "inject=write:error=EIO:when=2".
		std::string when = i.file && i.nth > 0 ? ":when=" + std::to_string(i.nth) : "";
		std::vector<std::string> filters = {"inject=" + std::string(i.syscall) + ":" + i.fault + when};
		if (i.also)
			filters.push_back("inject=" + std::string(i.also));
		b->prefix = strace(scratch / "strace.log", file, filters);
	}
	// valgrind's words go last, next to the program, so that it watches the tool and not the
	// commands in front of it.
	if (memcheck_run())
		b->prefix.insert(b->prefix.end(),
		                 {"valgrind", "-q", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
		                  "--errors-for-leak-kinds=definite,indirect,possible",
		                  "--log-file=" + (scratch / "memcheck.log").string()});
}

// cmd's redirections of the streams that go to a file, and the streams
// that are left for the launcher to hand on.
static std::string redirections(const Streams &s, Streams *left)
{
	const std::string file = s.file ? s.file : "";
	std::string line;
	// Only the file kinds that cmd can express become text. With out truncated and file "log", the
	// line gains " > log" and the launcher's own standard output turns into a plain capture.
	if (s.in == rewritten)
		line += " < " + file;
	if (s.out == appended || s.out == truncated)
		line += (s.out == appended ? " >> " : " > ") + file;
	if (s.out == dev_full)
		line += " > Z:\\dev\\full";
	if (s.err == appended)
		line += " 2>> " + file;
	EXPECT_NE(s.out, rewritten) << "cmd has no 1<>";
	*left = s;
	// A stream that cmd redirects is set back to captured, so that run does not open the same file
	// as well. dev_full does not count as a file kind in to_file, so it is handled apart below.
	for (Stream *kind : {&left->in, &left->out, &left->err})
		if (to_file(*kind))
			*kind = captured;
	if (s.out == dev_full)
		left->out = captured;
	return line;
}

std::string on_z(const fs::path &path)
{
	// "/tmp/a" becomes "Z:\tmp\a". The path must be absolute, since "Z:a" would mean a name
	// relative to the drive's current directory.
	std::string windows = "Z:" + path.string();
	std::replace(windows.begin(), windows.end(), '/', '\\');
	return windows;
}

std::string windows_command_line(const std::vector<std::string> &args)
{
	// The first word stands for the program's name. The arguments "a b" and an empty one give
	// zelmoar "a b" "", the quotes keeping the empty one from vanishing. A quote inside an
	// argument is not escaped, so such lines are given whole through Windows::command_line.
	std::string line = "zelmoar";
	for (const std::string &a : args)
		line += a.empty() || a.find_first_of(" \t") != std::string::npos ? " \"" + a + "\"" : " " + a;
	return line;
}

OwnWinePrefix::OwnWinePrefix(const std::string &purpose, const std::string &display)
    : path(std::string(wine_prefixes) + "/" + purpose + "-" +
           std::to_string(std::hash<std::string>{}(ZELMOAR_BINARY) % 1000000))
{
	// A copy of the user's prefix whose DLLs are hard links: it takes little
	// room and no wineboot (tests/wine-prefix --copy). Where there is none,
	// a prefix of its own.
	std::error_code ignored;
	// The folder's name comes from the purpose and a hash of the binary's path, so different
	// builds normally get different folders. Whatever already lies under that name is deleted
	// here, so two live values in one build must not share a purpose.
	fs::remove_all(path, ignored);
	const std::string user = std::string(wine_prefixes) + "/user";
	Launch init;
	if (fs::exists(user + "/system.reg"))
		init.argv = {wine_prefix_script, "--copy", user, path};
	else
		init.argv = {wine_env, path, "sh", "-c", "wineboot --init && wineserver -w"};
	if (!display.empty())
		init.env = {"ZELMOAR_WINE_DISPLAY=" + display};
	init.cwd = wine_prefixes;
	// Pipes keep the output of this command out of files called stdout and stderr in the shared
	// temporary directory, where run would otherwise put them.
	init.streams = {.out = piped, .err = piped};
	// A failure is only recorded here and does not fail the test, so the caller has to look at
	// made before using the prefix.
	made = run(init, fs::temp_directory_path()).status == 0 && fs::exists(path + "/system.reg");
}

OwnWinePrefix::~OwnWinePrefix()
{
	// Its server stopped, the prefix goes with the test.
	const std::string command = std::string(wine_env) + " '" + path + "' wineserver -k >/dev/null 2>&1";
	(void)system(command.c_str());  // NOLINT(cert-env33-c): fixed words and a path of the build
	std::error_code ignored;
	fs::remove_all(path, ignored);
}

// The launcher's status when it could not start the program (launch-win32.cc).
const long long program_not_started = 126;

// The words and environment that start the run.
static Launch launch(const ToolRun &t)
{
	const Build &b = t.build;
	Launch r;
	r.streams = t.streams;
	r.argv = b.prefix;
	r.cwd = t.dir;
	r.pid = t.pid;
	// On Wine the tool's arguments do not follow in argv. The list is the environment script and
	// prefix, then b.prefix, then wine and the launcher; the program, its whole command line and
	// the status file's path travel in environment variables.
	if (on_wine) {
		// Root sets Wine's environment, which setpriv hands on.
		r.argv.insert(r.argv.begin(), {wine_env, b.wine_prefix});
		r.argv.insert(r.argv.end(), {"wine", b.launcher});
		std::string program = "Z:" + b.binary;
		std::string line = t.windows.command_line ? t.windows.command_line : windows_command_line(t.args);
		// For cmd /c, redirections also rewrites r.streams to what the launcher still has to
		// provide. A typed run keeps its streams as asked, since cmd reads its commands from
		// standard input, and it takes precedence if cmd is set too.
		if (t.windows.cmd || t.windows.typed) {
			line = t.windows.typed ? "cmd /q" : "cmd /c " + line + redirections(t.streams, &r.streams);
			program = "C:\\windows\\system32\\cmd.exe";
			r.env.push_back("ZELMOAR_LAUNCH_PATH=Z:" + fs::path(b.binary).parent_path().string());
		}
		r.env.insert(r.env.end(), {"ZELMOAR_LAUNCH_PROGRAM=" + program, "ZELMOAR_LAUNCH_LINE=" + line,
		                           "ZELMOAR_LAUNCH_STATUS=Z:" + (t.scratch / "status").string()});
		if (t.windows.hold)
			r.env.push_back(std::string("ZELMOAR_LAUNCH_HOLD=") + t.windows.hold);
		if (t.windows.shared_streams)
			r.env.push_back("ZELMOAR_LAUNCH_STREAMS=shared");
		if (t.windows.locale)
			r.env.push_back(std::string("ZELMOAR_WINE_LOCALE=") + t.windows.locale);
		if (t.windows.own_console_on)
			r.env.insert(r.env.end(), {t.windows.own_console_handed ? "ZELMOAR_LAUNCH_CONSOLE=handed"
			                                                        : "ZELMOAR_LAUNCH_CONSOLE=new",
			                           std::string("ZELMOAR_WINE_DISPLAY=") + t.windows.own_console_on});
		return r;
	}
	// Elsewhere the order is prefix, emulator if there is one, binary, arguments, each passed as a
	// separate word with no quoting involved.
	if (emulated)
		r.argv.push_back(emulator);
	r.argv.push_back(b.binary);
	r.argv.insert(r.argv.end(), t.args.begin(), t.args.end());
	return r;
}

Result run_tool(const ToolRun &t)
{
	const Launch r = launch(t);
	if (!on_wine)
		return run(r, t.scratch);
	// The launcher makes the status file as it starts, and writes the
	// program's exit code into it at the end.
	const fs::path status = t.scratch / "status";
	const int attempts = 3;
	Result result;
	for (int attempt = 1; attempt <= attempts; attempt++) {
		std::error_code ignored;
		// A status file left by an earlier attempt would pass for this one's result, so it goes
		// before each start.
		fs::remove(status, ignored);
		result = run(r, t.scratch);
		// Three outcomes follow. A status file with a code means the program ran to its end; an
		// empty one means that the launcher failed, or with status 126 that it could not start the
		// program; no file means that the launcher never ran. Only the last two of these, 126 and
		// no file, lead to another attempt.
		const bool launcher_ran = fs::exists(status);
		const std::string code = launcher_ran ? slurp(status) : "";
		if (!code.empty()) {
			// The code is read as long long because a 32-bit exit code can exceed int. Its low
			// byte must match what the Unix side saw: 3221225477 has to appear there as 5.
			long long whole = std::stoll(code);
			EXPECT_EQ(whole & 0xFF, result.status) << "exit code " << whole;
			result.status = whole;
			return result;
		}
		if (launcher_ran && result.status != program_not_started) {
			// Moves the launcher's own failure out of the range of ordinary exit statuses: 3
			// becomes -1003, so it cannot pass for the tool returning 3.
			result.status = -1000 - result.status;  // the launcher failed itself
			return result;
		}
	}
	// The failure is not fatal, and the last result is still returned for the caller to compare.
	ADD_FAILURE() << "Wine did not start the run in " << attempts << " attempts; the last printed:\n"
		      << result.out << result.err;
	return result;
}

// ---- What a run must show ---------------------------------------------------------

// Text as C++ writes it, its control bytes escaped, so that a failure shows
// each CR and LF.
static std::string quoted(const std::string &text)
{
	std::string q = "\"";
	// The unsigned type matters: as a negative char, a byte of 0x80 or more would fall under the
	// control-character test. Such bytes are passed on unchanged.
	for (unsigned char c : text) {
		char hex[8];
		if (c == '\r')
			q += "\\r";
		else if (c == '\n')
			q += "\\n";
		else if (c == '"' || c == '\\')
			q += std::string("\\") + (char)c;
		else if (c < 0x20 || c == 0x7F) {
			(void)snprintf(hex, sizeof hex, "\\x%02X", c);
			q += hex;
		} else
			q += (char)c;
	}
	return q + "\"";
}

const char *const where_message_lines_stand =
	"a message line stands in tests/what_the_tool_says.h and in the manual page's DIAGNOSTICS "
	"(packaging/zelmoar.1.in), and a changed one changes both";

std::string first_line_apart(const std::string &what, const std::string &got, const std::string &expected)
{
	size_t at = 0, line = 1;
	for (;;) {
		const size_t got_end = got.find("\r\n", at), expected_end = expected.find("\r\n", at);
		const std::string a = got.substr(at,
		                                 got_end == std::string::npos ? std::string::npos : got_end + 2 - at),
				  b = expected.substr(at, expected_end == std::string::npos ? std::string::npos
		                                                                            : expected_end + 2 - at);
		if (a != b) {
			std::string told = what + "'s line " + std::to_string(line) + " is " +
			                   (a.empty() ? "missing" : quoted(a)) + " where " +
			                   (b.empty() ? "none" : quoted(b)) + " is expected";
			return told + ": " + where_message_lines_stand + ".\nThe whole of it: " + quoted(got) +
			       "\nexpected: " + quoted(expected);
		}
		if (got_end == std::string::npos)
			return what + " is as expected";
		// The two lines were equal and ended in CR LF, so this offset lies within both texts, at
		// most at their ends, and substr cannot throw.
		at = got_end + 2;
		line++;
	}
}

std::string first_byte_apart(const std::string &name, const std::string &got, const std::string &expected)
{
	size_t at = 0;
	// Meant for contents that differ. "ab" against "abc" stops at offset 2, where the file ends
	// and 0x63 is expected; the casts below keep a high byte from printing sign-extended.
	while (at < got.size() && at < expected.size() && got[at] == expected[at])
		at++;
	char bytes[64] = "";
	if (at < got.size() && at < expected.size())
		(void)snprintf(bytes, sizeof bytes, ": 0x%02X where 0x%02X is expected", (unsigned char)got[at],
		               (unsigned char)expected[at]);
	else if (at < got.size())
		(void)snprintf(bytes, sizeof bytes, ": 0x%02X where the expected bytes end", (unsigned char)got[at]);
	else
		(void)snprintf(bytes, sizeof bytes, ": the file ends where 0x%02X is expected",
		               (unsigned char)expected[at]);
	return name + " differs at offset " + std::to_string(at) + bytes + " (" + std::to_string(got.size()) +
	       " bytes, expected " + std::to_string(expected.size()) + ")";
}

void compare_streams(const Expected &e, const Streams &s, const Result &result, const fs::path &scratch)
{
	// Output that went to a file is not in result.out; compare_files checks it there.
	if (!to_file(s.out) && result.out != e.out)
		GTEST_NONFATAL_FAILURE_(first_line_apart("standard output", result.out, e.out).c_str());
	if (result.err != e.err)
		GTEST_NONFATAL_FAILURE_(first_line_apart("standard error", result.err, e.err).c_str());
	EXPECT_EQ(result.status, e.status);
	if (memcheck_run()) {
		EXPECT_EQ(slurp(scratch / "memcheck.log"), "") << "valgrind found errors";
	}
}

void compare_files(const Expected &e, const Streams &s, const fs::path &dir, const Snapshot &before, Snapshot after)
{
	if (to_file(s.out)) {
		// What the file held before stays; the lines come after it.
		std::string &now = after[s.file];
		// The file must have existed before the run, as at throws otherwise. "old" before and
		// "oldnew" after leave "new" to compare with the expected output.
		const std::string &old = before.at(s.file);
		EXPECT_EQ(now.substr(0, old.size()), old) << s.file << " lost what it held";
		// The min keeps substr from throwing when the file has become shorter than it was.
		const std::string lines = now.substr(std::min(old.size(), now.size()));
		if (lines != e.out)
			GTEST_NONFATAL_FAILURE_(first_line_apart(std::string(s.file), lines, e.out).c_str());
		// With its new lines checked, the file is put back to its old content in this copy of the
		// snapshot, so the loops at the end do not report it as changed.
		now = old;
	}
	const Output &output = e.output;
	if (!output.name.empty()) {
		auto made = after.find(output.name);
		if (made == after.end()) {
			std::string appeared;
			for (const auto &entry : after)
				if (!before.count(entry.first))
					appeared += " " + entry.first;
			FAIL() << "no output file " << output.name
			       << "; appeared:" << (appeared.empty() ? " none" : appeared);
		}
		// The expectation is computed from the input file on disk. Of 10 bytes with covered 5,
		// offsets 0, 2 and 4 remain, and a kept of 2 leaves the first two of those.
		std::string expected = even_bytes(slurp_head(dir / output.from, output.covered));
		if (expected.size() > output.kept)
			expected.resize(output.kept);
		if (made->second != expected)
			GTEST_NONFATAL_FAILURE_(first_byte_apart(output.name, made->second, expected).c_str());
		// The checked output leaves the snapshot, and if the name existed before, its old entry
		// returns. The loops below then accept both a new output and an overwritten one.
		after.erase(made);
		auto old = before.find(output.name);
		if (old != before.end())
			after[old->first] = old->second;
	}
	// This loop finds what vanished or changed, the next one what appeared. EXPECT_TRUE on the
	// comparison names the file without printing its whole contents.
	for (const auto &entry : before) {
		auto now = after.find(entry.first);
		// Has to be fatal, since the next line dereferences the iterator.
		ASSERT_NE(now, after.end()) << entry.first << " vanished";
		EXPECT_TRUE(now->second == entry.second) << entry.first << " changed";
	}
	for (const auto &entry : after)
		EXPECT_TRUE(before.count(entry.first)) << entry.first << " appeared";
}
