// End-to-end: the real zelmoar binary, one fresh directory per case, real
// faults wherever the OS gives them and strace's injection for the rest.
// Built once for each build of the tool: the Linux binaries (with
// ZELMOAR_RUNNER, one for another processor under that emulator), and with
// ZELMOAR_WINE zelmoar.exe under Wine, started through a launcher that gives
// it an exact command line and hands on its whole 32-bit exit code.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

#ifndef ZELMOAR_WINE  // only the Wine run uses them
#define ZELMOAR_LAUNCHER "zelmoar_launch.exe"
#define ZELMOAR_WINE_PREFIX "wine-prefix"
#define ZELMOAR_WINE_ENV "wine-env"
#endif
#ifndef ZELMOAR_RUNNER
#define ZELMOAR_RUNNER ""
#endif

namespace {

// The emulator a binary for another processor runs under; strace would see
// the emulator's calls, not the tool's.
const char *const runner = ZELMOAR_RUNNER;
const bool emulated = runner[0] != '\0';

// The codes that the same fault gives on either platform (Win32's as Wine
// gives them: a real Windows reports a broken pipe as ERROR_NO_DATA, 232).
#ifdef ZELMOAR_WINE
const bool on_wine = true;
const unsigned stream_closed = 6;  // ERROR_INVALID_HANDLE
const unsigned disk_full = 112;    // ERROR_DISK_FULL
const unsigned pipe_broken = 233;  // ERROR_PIPE_NOT_CONNECTED
const unsigned not_seekable = 1;   // ERROR_INVALID_FUNCTION
#else
const bool on_wine = false;
const unsigned stream_closed = EBADF;
const unsigned disk_full = ENOSPC;
const unsigned pipe_broken = EPIPE;
const unsigned not_seekable = ESPIPE;
#endif

// ---- What the tool says ----------------------------------------------------

const std::string usage =
	"ZELMOAR " ZELMOAR_VERSION " - QVX firmware image converter, by the ZELMOAR developers\r\n"
	"\r\n"
	"ZELMOAR <filename.qvx>\r\n";
const std::string warning = "Warning: file size too long. Proceed only first 1048576 bytes...\r\n";
const std::string qz7 = "QZ7 firmware, skip 512 zeroes byte\r\n";
const std::string all_done = "All done\r\n";

std::string cut(std::string line)
{
	if (line.size() > 255)
		line.resize(255);
	return line + "\r\n";
}
std::string error_open(const std::string &path) { return cut("Error open file: " + path); }
std::string reading(const std::string &path) { return cut("Reading " + path + "..."); }
std::string writing(const std::string &name) { return cut("Writing " + name + "..."); }
std::string error_create(const std::string &name) { return cut("Error create file " + name); }
std::string converted(const std::string &path, const std::string &name)
{
	return reading(path) + writing(name);
}
std::string report(unsigned err, unsigned location)
{
	char line[64];
	(void)snprintf(line, sizeof line, "Runtime error %u at %08X TID=1.\r\n", err, location);
	return line;
}

// ---- Files ----------------------------------------------------------------

std::string image_bytes(size_t size)
{
	std::string bytes(size, '\0');
	uint32_t x = 0x9E3779B9u ^ (uint32_t)size;
	for (size_t i = 0; i < size; i++) {
		x = x * 1664525u + 1013904223u;
		bytes[i] = (char)(x >> 24);
	}
	return bytes;
}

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

std::string slurp_head(const fs::path &path, size_t size)
{
	std::string bytes(size, '\0');
	std::ifstream in(path, std::ios::binary);
	in.read(&bytes[0], (std::streamsize)size);
	bytes.resize((size_t)in.gcount());
	return bytes;
}

void spit(const fs::path &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << bytes;
	ASSERT_TRUE(out.good()) << path;
}

// Every entry below dir: a file's bytes, a link's target, "<dir>" for a
// directory, "<other>" for the rest.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
	std::map<std::string, std::string> entries;
	for (const auto &e : fs::recursive_directory_iterator(dir)) {
		std::string name = e.path().lexically_relative(dir).string();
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

// ---- Running the binary ---------------------------------------------------

// piped: captured through a pipe, which no file-size limit cuts. The last
// three are Streams::file, opened as the shell's >>, <> and > open it.
enum Stream { captured, closed, dev_full, broken_pipe, piped, appended, rewritten, truncated };

// The standard streams a run starts with, and its file-size limit.
struct Streams {
	Stream in = captured, out = captured, err = captured;  // stdin "captured" is /dev/null
	rlim_t file_size_limit = RLIM_INFINITY;
	const char *file = nullptr;  // in the run's directory
};

bool to_file(Stream kind) { return kind == appended || kind == rewritten || kind == truncated; }

struct Launch {
	std::vector<std::string> argv;
	std::vector<std::string> env;  // added to the test's own environment
	fs::path cwd;
	Streams streams;
	std::atomic<pid_t> *pid = nullptr;  // the child's, once it runs
};

struct Result {
	std::string out, err;
	long long status = -1;  // exit status, or -1 after a signal
};

int open_stream(Stream kind, const fs::path &capture, const fs::path &file, int *pipe_read)
{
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

std::string read_all(int fd)
{
	std::string bytes;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			bytes.append(buffer, (size_t)n);
	return bytes;
}

Result run(const Launch &r, const fs::path &scratch)
{
	int out_pipe = -1, err_pipe = -1;
	const Streams &s = r.streams;
	const fs::path file = s.file ? r.cwd / s.file : fs::path();
	int in = s.in == captured ? open("/dev/null", O_RDONLY | O_CLOEXEC)
	                          : open_stream(s.in, scratch / "stdin", file, nullptr);
	int out = open_stream(s.out, scratch / "stdout", file, &out_pipe);
	int err = open_stream(s.err, scratch / "stderr", file, &err_pipe);

	std::vector<char *> argv, env;
	for (const std::string &a : r.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (const std::string &e : r.env)
		env.push_back(const_cast<char *>(e.c_str()));
	for (char **e = environ; *e; e++) {
		bool replaced = false;
		for (const std::string &mine : r.env)
			replaced |= strncmp(*e, mine.c_str(), mine.find('=') + 1) == 0;
		if (!replaced)
			env.push_back(*e);
	}
	env.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		// Only async-signal-safe calls from here on.
		int fds[3] = {in, out, err};
		int moved[3];
		for (int i = 0; i < 3; i++)
			moved[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
		for (int i = 0; i < 3; i++) {
			if (moved[i] < 0)
				close(i);
			else if (dup2(moved[i], i) < 0)
				_exit(125);
		}
		if (s.file_size_limit != RLIM_INFINITY) {
			struct rlimit limit = {s.file_size_limit, s.file_size_limit};
			if (setrlimit(RLIMIT_FSIZE, &limit) < 0)
				_exit(125);
		}
		if (chdir(r.cwd.c_str()) < 0)
			_exit(125);
		execvpe(argv[0], argv.data(), env.data());
		_exit(127);
	}
	if (r.pid)
		*r.pid = pid;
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
	result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
	if (s.out == captured)
		result.out = slurp(scratch / "stdout");
	if (s.err == captured)
		result.err = slurp(scratch / "stderr");
	return result;
}

bool have_command(const char *command)
{
	std::string probe = std::string("command -v ") + command + " >/dev/null 2>&1";
	return system(probe.c_str()) == 0;  // NOLINT(cert-env33-c): a fixed probe of PATH
}

// strace's own output goes to a file, so that the tool's standard error is
// the tool's alone.
std::vector<std::string> strace(const fs::path &log, const fs::path &file, const std::string &filter)
{
	return {"strace", "-qq", "-o", log.string(), "-P", file.string(), "-e", filter};
}

// ---- The cases ------------------------------------------------------------

// A fault strace injects into the nth call of a system call on one file
// (strace -P), so that no call of the loader or a sanitizer's runtime counts.
struct Injection {
	const char *syscall = nullptr;  // nullptr: none
	const char *file = nullptr;     // in the run's directory, or "stdout"
	int nth = 0;
	const char *fault = nullptr;    // "error=EIO", "retval=0", ...
};

// The output expected: the even bytes of the first `covered` bytes of
// `from`, of which the first `kept` made it into the file.
struct Output {
	const char *name;  // nullptr: no output file may appear
	const char *from;
	size_t covered;
	size_t kept = SIZE_MAX;
};

// Cases that only one platform can produce. strace's injection and a
// file-size limit are Linux's, and need no mark.
enum Platforms { both, linux_only, windows_only };

// What the launcher does on the Windows side.
struct Windows {
	const char *command_line = nullptr;  // the whole line, exactly; nullptr: made from args
	const char *hold = nullptr;          // another process holds a file open meanwhile
	bool shared_streams = false;         // standard error is standard output's handle
};

// What a case sets beyond the usual, each field by name.
struct Options {
	Streams streams = {};
	bool unprivileged = false;  // run as an unprivileged user
	Injection injection = {};
	Platforms platforms = both;
	Windows windows = {};
	bool memcheck = false;  // one of the runs under valgrind
};

struct Case {
	const char *title;
	std::vector<std::string> args;
	std::vector<std::pair<std::string, size_t>> inputs;  // made before the run
	std::function<void(const fs::path &dir)> setup;
	std::string out, err;
	int status;
	Output output;
	Options options = {};
};

const std::string p245 = std::string(241, 'a') + ".qvx";  // Reading line of 256
const std::string b245 = std::string(241, 'a') + ".bin";
const std::string p255dot = std::string(254, 'd') + ".";   // output name is the path
// Windows drops a name's trailing dot, so there the file has none.
const std::string p255dot_file = on_wine ? std::string(254, 'd') : p255dot;
const std::string p256 = std::string(252, 'l') + ".qvx";  // one over the limit
// 256 characters, whose output name cut to 255 is an unrelated file.
const std::string d256 = "d/" + std::string(253, 'x') + ".";
const std::string d255 = "d/" + std::string(253, 'x');
const std::string q255 = std::string(252, 'q') + ".qz";  // output name cut in "bin"
const std::string q255_bin = std::string(252, 'q') + ".bi";

const Streams stdout_closed = {.out = closed};
const Streams stdout_full = {.out = dev_full};
const Streams stdout_broken = {.out = broken_pipe};
const Streams all_closed = {.in = closed, .out = closed, .err = closed};
Streams stdout_appends_to(const char *file) { return {.out = appended, .file = file}; }
Streams limited(rlim_t bytes) { return {.file_size_limit = bytes}; }
// The standard streams through pipes, so that the limit cuts only the output.
Streams only_output_limited(rlim_t bytes) { return {.out = piped, .err = piped, .file_size_limit = bytes}; }

// A name typed at a console, and how the tool shows it: Linux passes the
// bytes through; Windows takes the command line in the OEM code page (437
// under the locale the tests pin), where é is byte 0x82.
const std::string cafe = on_wine ? "caf\x82" : "caf\xC3\xA9";
// A box drawing character that code page 437 has (0xC9) and 1252 lacks.
const std::string box = on_wine ? "a\xC9" "b" : "a\xE2\x95\x94" "b";
// Characters code page 437 lacks, as they read there: its default character.
const std::string a_macron = on_wine ? "?" : "\xC4\x81";
const std::string fullwidth_fw = on_wine ? "??" : "\xEF\xBD\x86\xEF\xBD\x97";

void make_dir(const fs::path &dir, const char *name) { fs::create_directory(dir / name); }
auto make_fifo(const char *name)
{
	return [=](const fs::path &dir) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0666), 0); };
}
auto symlink_to(const char *target, const char *name)
{
	return [=](const fs::path &dir) { fs::create_symlink(target, dir / name); };
}

// fw.qvx of size bytes converts to fw.bin, under the cap or capped.
Case converts(const char *title, size_t size, Options options = {})
{
	return {title, {"fw.qvx"}, {{"fw.qvx", size}}, {}, converted("fw.qvx", "fw.bin") + all_done, "", 0,
	        {"fw.bin", "fw.qvx", size}, options};
}
// fw.bin is a link to a device that takes every byte.
Case converts_to_link(const char *title, const char *target, Options options = {})
{
	return {title, {"fw.qvx"}, {{"fw.qvx", 100}}, symlink_to(target, "fw.bin"),
	        converted("fw.qvx", "fw.bin") + all_done, "", 0, {}, options};
}
Case capped(const char *title, size_t size, Options options = {})
{
	return {title, {"fw.qvx"}, {{"fw.qvx", size}}, {}, warning + converted("fw.qvx", "fw.bin") + all_done, "", 0,
	        {"fw.bin", "fw.qvx", 1048576}, options};
}

const Case cases[] = {
	// The command line.
	{"no argument", {}, {}, {}, usage, "", 1, {}, {.memcheck = true}},
	{"empty argument", {""}, {{"fw.qvx", 10}}, {}, usage, "", 1, {}},
	{"second argument ignored", {"fw.qvx", "other.qvx"}, {{"fw.qvx", 10}, {"other.qvx", 20}}, {},
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 10}},
	{"blanks in the path", {"my fw.qvx"}, {{"my fw.qvx", 33}}, {},
	 converted("my fw.qvx", "my fw.bin") + all_done, "", 0, {"my fw.bin", "my fw.qvx", 33}},
	{"name outside ASCII", {"caf\xC3\xA9.qvx"}, {{"caf\xC3\xA9.qvx", 40}}, {},
	 converted(cafe + ".qvx", cafe + ".bin") + all_done, "", 0, {"caf\xC3\xA9.bin", "caf\xC3\xA9.qvx", 40}},
	{"usage with standard output closed", {}, {}, {}, "", "", 1, {}, {.streams = stdout_closed}},
	// No look-alike stands in for a character: ā is not a, ｆ is not f.
	{"a character the code page lacks", {"\xC4\x81.qvx"}, {{"a.qvx", 40}, {"a.bin", 7}}, {},
	 error_open(a_macron + ".qvx"), "", 2, {}},
	{"full-width letters", {"\xEF\xBD\x86\xEF\xBD\x97.qvx"}, {{"fw.qvx", 40}, {"fw.bin", 7}}, {},
	 error_open(fullwidth_fw + ".qvx"), "", 2, {}},
	{"a character the OEM code page has and the ANSI one lacks", {"a\xE2\x95\x94" "b.qvx"},
	 {{"a\xE2\x95\x94" "b.qvx", 40}, {"a+b.qvx", 30}, {"a+b.bin", 7}}, {},
	 converted(box + ".qvx", box + ".bin") + all_done, "", 0,
	 {"a\xE2\x95\x94" "b.bin", "a\xE2\x95\x94" "b.qvx", 40}},

	// Lengths and the even-byte selection.
	converts("typical 2048 bytes", 2048, {.memcheck = true}),
	converts("empty input", 0, {.memcheck = true}),
	converts("1 byte", 1),
	converts("5 bytes", 5),
	converts("1023 bytes", 1023),
	{"1024 bytes are a QZ7 image", {"fw.qvx"}, {{"fw.qvx", 1024}}, {},
	 converted("fw.qvx", "fw.bin") + qz7 + all_done, "", 0, {"fw.bin", "fw.qvx", 512}, {.memcheck = true}},
	converts("1025 bytes", 1025),
	converts("70000 bytes", 70000),
	converts("exactly 1048576 bytes", 1048576),
	capped("1048577 bytes are capped", 1048577),
	capped("2000000 bytes are capped", 2000000, {.memcheck = true}),
	{"2 GiB sparse file is capped", {"fw.qvx"}, {},
	 [](const fs::path &dir) {
		 spit(dir / "fw.qvx", image_bytes(100));
		 fs::resize_file(dir / "fw.qvx", (uintmax_t)1 << 31);
	 },
	 warning + converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 1048576}},

	// Output names.
	{"first dot counts", {"fw.tar.qvx"}, {{"fw.tar.qvx", 64}}, {},
	 converted("fw.tar.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.tar.qvx", 64}},
	{"no dot gives bin", {"fw"}, {{"fw", 64}}, {},
	 converted("fw", "bin") + all_done, "", 0, {"bin", "fw", 64}},
	{"dot in a directory name", {"sub.d/fw.qvx"}, {{"sub.d/fw.qvx", 64}}, {},
	 converted("sub.d/fw.qvx", "sub.bin") + all_done, "", 0, {"sub.bin", "sub.d/fw.qvx", 64}},
	{"existing output is truncated", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 5000}}, {},
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 100}},
	{"lines of 256 characters are cut", {p245}, {{p245, 300}}, {},
	 converted(p245, b245) + all_done, "", 0, {b245.c_str(), p245.c_str(), 300}},

	// The input cannot be opened.
	{"missing input", {"missing.qvx"}, {}, {}, error_open("missing.qvx"), "", 2, {}, {.memcheck = true}},
	{"input is a directory", {"dir.qvx"}, {}, [](const fs::path &d) { make_dir(d, "dir.qvx"); },
	 error_open("dir.qvx"), "", 2, {}},
	{"path over 255 characters", {p256}, {{p256.substr(0, 200), 10}}, {},
	 error_open(p256), "", 2, {}},
	{"path over 255 characters beside what its cut name names", {d256}, {{d256, 100}, {d255, 50}}, {},
	 error_open(d256), "", 2, {}},
	{"output name cut inside bin", {q255}, {{q255, 40}}, {},
	 converted(q255, q255_bin) + all_done, "", 0, {q255_bin.c_str(), q255.c_str(), 40}},
	{"input is a broken symbolic link", {"fw.qvx"}, {}, symlink_to("nowhere.qvx", "fw.qvx"),
	 error_open("fw.qvx"), "", 2, {}},

	// The output cannot be created, or would be the input itself.
	{"directory named like the output", {"fw.qvx"}, {{"fw.qvx", 10}},
	 [](const fs::path &d) { make_dir(d, "fw.bin"); },
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}, {.memcheck = true}},
	{"output directory missing", {"fw"}, {}, {}, error_open("fw"), "", 2, {}},
	{"input named like its output", {"fw.bin"}, {{"fw.bin", 100}}, {},
	 converted("fw.bin", "fw.bin") + error_create("fw.bin"), "", 3, {}, {.memcheck = true}},
	{"output is a symbolic link to the input", {"fw.qvx"}, {{"fw.qvx", 100}},
	 symlink_to("fw.qvx", "fw.bin"), converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}},
	{"output is a hard link to the input", {"fw.qvx"}, {{"fw.qvx", 100}},
	 [](const fs::path &d) { fs::create_hard_link(d / "fw.qvx", d / "fw.bin"); },
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}},
	{"output reaches the input through ..", {"sub.d/../sub.bin"}, {{"sub.bin", 100}},
	 [](const fs::path &d) { make_dir(d, "sub.d"); },
	 converted("sub.d/../sub.bin", "sub.bin") + error_create("sub.bin"), "", 3, {}},
	{"255 characters ending in the first dot", {p255dot}, {{p255dot_file, 100}}, {},
	 converted(p255dot, p255dot) + error_create(p255dot), "", 3, {}},
	// The lines land in that file, which keeps what it held.
	{"standard output appends to the output", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}}, {},
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {},
	 {.streams = stdout_appends_to("fw.bin")}},
	// Opened read-write, the FIFO would swallow the image unread.
	{"FIFO named like the output, nobody reading", {"fw.qvx"}, {{"fw.qvx", 3000}}, make_fifo("fw.bin"),
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}},

	// A standard stream is the input: no line may land in it. Standard
	// output as the shell's <>, >> and > (which has emptied the input)
	// leaves no line at all.
	{"standard output rewrites the input", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}}, {},
	 "", "", 2, {}, {.streams = {.out = rewritten, .file = "fw.qvx"}}},
	{"standard output appends to the input", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}}, {},
	 "", "", 2, {}, {.streams = {.out = appended, .file = "fw.qvx"}}},
	{"standard output truncated the input", {"fw.qvx"}, {{"fw.qvx", 0}, {"fw.bin", 7}}, {},
	 "", "", 2, {}, {.streams = {.out = truncated, .file = "fw.qvx"}}},
	{"standard error appends to the input", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}}, {},
	 error_open("fw.qvx"), "", 2, {}, {.streams = {.err = appended, .file = "fw.qvx"}}},
	// The output is a standard stream's file: the report would land inside
	// it, or the tool would read its own output.
	{"standard error appends to the output", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}}, {},
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {},
	 {.streams = {.err = appended, .file = "fw.bin"}}},
	{"standard input is the FIFO named like the output", {"fw.qvx"}, {{"fw.qvx", 3000}}, make_fifo("fw.bin"),
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {},
	 {.streams = {.in = rewritten, .file = "fw.bin"}}},
	{"output is a link to standard output", {"fw.qvx"}, {{"fw.qvx", 100}}, symlink_to("/dev/stdout", "fw.bin"),
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}},
	// Windows: a reserved name reaches a device in any folder.
	{"output name is a device", {}, {{"nul.old/fw.qvx", 30}}, {},
	 converted("nul.old\\fw.qvx", "nul.bin") + error_create("nul.bin"), "", 3, {},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar nul.old\\fw.qvx"}}},
	{"output is a link to a character device", {"fw.qvx"}, {{"fw.qvx", 100}}, symlink_to("/dev/full", "fw.bin"),
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}, {.platforms = windows_only}},

	// Standard streams that fail.
	{"standard output closed", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 "", report(stream_closed, 0x501), stream_closed, {}, {.streams = stdout_closed}},
	// Wine itself cannot start without them.
	{"all standard streams closed", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 "", "", stream_closed, {}, {.streams = all_closed, .platforms = linux_only}},
	{"standard output closed, input missing", {"missing.qvx"}, {}, {},
	 "", report(stream_closed, 0x201), stream_closed, {}, {.streams = stdout_closed}},
	{"standard output is /dev/full", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 "", report(disk_full, 0x501), disk_full, {}, {.streams = stdout_full, .memcheck = true}},
	{"warning to /dev/full", {"fw.qvx"}, {{"fw.qvx", 1048577}}, {},
	 "", report(disk_full, 0x302), disk_full, {}, {.streams = stdout_full}},
	{"standard error closed, standard output full", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 "", "", disk_full, {}, {.streams = {.out = dev_full, .err = closed}}},
	{"standard output is a broken pipe", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 "", report(pipe_broken, 0x501), pipe_broken, {}, {.streams = stdout_broken, .memcheck = true}},
	converts("only standard input closed", 100, {.streams = {.in = closed}}),

	// A file-size limit: on the output part way, and on standard output.
	{"file-size limit stops the output", {"fw.qvx"}, {{"fw.qvx", 1000}}, {},
	 converted("fw.qvx", "fw.bin"), report(EFBIG, 0xB01), EFBIG, {"fw.bin", "fw.qvx", 1000, 100},
	 {.streams = limited(100), .memcheck = true}},
	// Whatever the limit, odd or even, the file keeps exactly that many
	// even bytes.
	{"file-size limit of 1 byte", {"fw.qvx"}, {{"fw.qvx", 1048576}}, {},
	 converted("fw.qvx", "fw.bin"), report(EFBIG, 0xB01), EFBIG, {"fw.bin", "fw.qvx", 1048576, 1},
	 {.streams = only_output_limited(1)}},
	{"file-size limit of 4097 bytes", {"fw.qvx"}, {{"fw.qvx", 1048576}}, {},
	 converted("fw.qvx", "fw.bin"), report(EFBIG, 0xB01), EFBIG, {"fw.bin", "fw.qvx", 1048576, 4097},
	 {.streams = only_output_limited(4097)}},
	{"file-size limit of 262143 bytes", {"fw.qvx"}, {{"fw.qvx", 1048576}}, {},
	 converted("fw.qvx", "fw.bin"), report(EFBIG, 0xB01), EFBIG, {"fw.bin", "fw.qvx", 1048576, 262143},
	 {.streams = only_output_limited(262143)}},
	{"file-size limit cuts All done", {"fw.qvx"}, {{"fw.qvx", 20}}, {},
	 converted("fw.qvx", "fw.bin") + "All ", report(EFBIG, 0xD01), EFBIG, {"fw.bin", "fw.qvx", 20},
	 {.streams = limited(42)}},
	{"file-size limit on the Error create file line", {"fw.qvx"}, {{"fw.qvx", 20}},
	 [](const fs::path &d) { make_dir(d, "fw.bin"); },
	 converted("fw.qvx", "fw.bin"), report(EFBIG, 0x901), EFBIG, {}, {.streams = limited(38)}},
	{"file-size limit on the QZ7 line", {"fw.qvx"}, {{"fw.qvx", 1024}}, {},
	 converted("fw.qvx", "fw.bin"), report(EFBIG, 0xA01), EFBIG, {"fw.bin", "fw.qvx", 512, 0},
	 {.streams = limited(38)}},

	// Output to a device that refuses.
	{"output is /dev/full", {"fw.qvx"}, {{"fw.qvx", 100}}, symlink_to("/dev/full", "fw.bin"),
	 converted("fw.qvx", "fw.bin"), report(ENOSPC, 0xB01), ENOSPC, {},
	 {.platforms = linux_only, .memcheck = true}},
	// Standard input elsewhere: /dev/null would be its file. Windows takes
	// only a disk file.
	converts_to_link("output is a link to /dev/null", "/dev/null",
	                 {.streams = {.in = closed}, .platforms = linux_only}),
	{"input is a FIFO", {"fw.qvx"}, {}, make_fifo("fw.qvx"),
	 "", report(not_seekable, 0x301), not_seekable, {}, {.memcheck = true}},

	// Permissions, as an unprivileged user. Wine keeps a file's read-only
	// attribute in its permission bits, so the first case is that attribute.
	{"read-only input", {"fw.qvx"}, {{"fw.qvx", 100}},
	 [](const fs::path &d) { fs::permissions(d / "fw.qvx", fs::perms(0444)); },
	 error_open("fw.qvx"), "", 2, {}, {.unprivileged = true}},
	{"read-only output", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}},
	 [](const fs::path &d) { fs::permissions(d / "fw.bin", fs::perms(0444)); },
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}, {.unprivileged = true}},
	{"unwritable directory", {"fw.qvx"}, {{"fw.qvx", 100}},
	 [](const fs::path &d) { fs::permissions(d, fs::perms(0555)); },
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {}, {.unprivileged = true}},
	converts("unprivileged run", 100, {.unprivileged = true, .memcheck = true}),
	// Opened for writing only, an output needs no read permission. Wine
	// itself asks the file for reading too, and is refused.
	{"write-only output", {"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 7}},
	 [](const fs::path &d) { fs::permissions(d / "fw.bin", fs::perms(0200)); },
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 100},
	 {.unprivileged = true, .platforms = linux_only}},

	// Faults injected by strace.
	{"short read", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 "", report(100, 0x401), 100, {}, {.injection = {"read", "fw.qvx", 1, "retval=100"}}},
	{"read that delivers no byte", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 "", report(100, 0x401), 100, {}, {.injection = {"read", "fw.qvx", 1, "retval=0"}}},
	{"failed read", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 "", report(EIO, 0x401), EIO, {}, {.injection = {"read", "fw.qvx", 1, "error=EIO"}}},
	{"failed seek to the end", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 "", report(EOVERFLOW, 0x301), EOVERFLOW, {},
	 {.injection = {"lseek", "fw.qvx", 2, "error=EOVERFLOW"}}},
	{"failed seek back", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 "", report(EINVAL, 0x301), EINVAL, {}, {.injection = {"lseek", "fw.qvx", 3, "error=EINVAL"}}},
	{"failed close of the input", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 reading("fw.qvx"), report(EIO, 0x601), EIO, {},
	 {.injection = {"close", "fw.qvx", 1, "error=EIO"}}},
	{"failed close of the input with status 2", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 reading("fw.qvx"), report(ENOENT, 0x601), ENOENT, {},
	 {.injection = {"close", "fw.qvx", 1, "error=ENOENT"}}},
	{"failed close of the output", {"fw.qvx"}, {{"fw.qvx", 2048}}, {},
	 converted("fw.qvx", "fw.bin"), report(EIO, 0xC01), EIO, {"fw.bin", "fw.qvx", 2048},
	 {.injection = {"close", "fw.bin", 1, "error=EIO"}}},
	{"write that takes no byte", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 converted("fw.qvx", "fw.bin"), report(101, 0xB01), 101, {"fw.bin", "fw.qvx", 100, 0},
	 {.injection = {"write", "fw.bin", 1, "retval=0"}}},
	{"failed write of the output", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 converted("fw.qvx", "fw.bin"), report(EIO, 0xB01), EIO, {"fw.bin", "fw.qvx", 100, 0},
	 {.injection = {"write", "fw.bin", 1, "error=EIO"}}},
	{"write of the output refused, disk full", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 converted("fw.qvx", "fw.bin"), report(ENOSPC, 0xB01), ENOSPC, {"fw.bin", "fw.qvx", 100, 0},
	 {.injection = {"write", "fw.bin", 1, "error=ENOSPC"}}},
	{"failed Writing line", {"fw.qvx"}, {{"fw.qvx", 100}}, {},
	 reading("fw.qvx"), report(EIO, 0x801), EIO, {},
	 {.injection = {"write", "stdout", 2, "error=EIO"}}},

	// Exact Windows command lines.
	{"quotes only where an argument would begin are skipped", {}, {{"fw.qvx", 30}}, {},
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar \"\" fw.qvx"}}},
	{"a lone trailing quote is no argument", {}, {{"fw.qvx", 30}}, {}, usage, "", 1, {},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar \""}}},
	{"blanks only are no argument", {}, {{"fw.qvx", 30}}, {}, usage, "", 1, {},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar \t  "}}},
	{"quotes inside an argument are dropped", {}, {{"fw.qvx", 30}, {"other.qvx", 30}}, {},
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar fw\".q\"vx\tother.qvx"}}},
	{"quoted program and path with blanks", {}, {{"my fw.qvx", 30}}, {},
	 converted("my fw.qvx", "my fw.bin") + all_done, "", 0, {"my fw.bin", "my fw.qvx", 30},
	 {.platforms = windows_only,
	  .windows = {.command_line = "\"C:\\Program Files\\zelmoar.exe\"  \"my fw.qvx\""}}},
	// A C runtime would read \" as a quote inside the argument.
	{"a backslash escapes nothing", {}, {{"x/fw.qvx", 30}}, {},
	 converted("x\\fw.qvx", "x\\fw.bin") + all_done, "", 0, {"x/fw.bin", "x/fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar \"x\\\"fw.qvx"}}},
	{"dot in a directory name, Windows style", {}, {{"dir.old/fw.qvx", 30}}, {},
	 converted("dir.old\\fw.qvx", "dir.bin") + all_done, "", 0, {"dir.bin", "dir.old/fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar dir.old\\fw.qvx"}}},
	{"a character the code page lacks, only in the tool's own name", {}, {{"fw.qvx", 30}}, {},
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.command_line = "zelmo\xC4\x81r fw.qvx"}}},
	{"a parent directory leaves only the dot", {}, {{"fw.qvx", 30}},
	 [](const fs::path &d) { make_dir(d, "sub"); },
	 converted("sub\\..\\fw.qvx", "sub\\.bin") + all_done, "", 0, {"sub/.bin", "fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar sub\\..\\fw.qvx"}}},

	// Another process holds a file open.
	{"input held open, shared for reading only", {"fw.qvx"}, {{"fw.qvx", 30}}, {},
	 error_open("fw.qvx"), "", 2, {}, {.platforms = windows_only, .windows = {.hold = "read:fw.qvx"}}},
	{"input held open, shared for reading and writing", {"fw.qvx"}, {{"fw.qvx", 30}}, {},
	 converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 30},
	 {.platforms = windows_only, .windows = {.hold = "both:fw.qvx"}}},
	{"output held open, not shared", {"fw.qvx"}, {{"fw.qvx", 30}, {"fw.bin", 7}}, {},
	 converted("fw.qvx", "fw.bin") + error_create("fw.bin"), "", 3, {},
	 {.platforms = windows_only, .windows = {.hold = "exclusive:fw.bin"}}},

	// Closing standard output must not take the report with it.
	{"one handle for standard output and error", {"fw.qvx"}, {}, make_fifo("fw.qvx"),
	 report(not_seekable, 0x301), "", not_seekable, {},
	 {.platforms = windows_only, .windows = {.shared_streams = true}}},
};

bool runs_here(const Case &c)
{
	if (on_wine)
		return c.options.platforms != linux_only && !c.options.injection.syscall &&
		       c.options.streams.file_size_limit == RLIM_INFINITY;
	return c.options.platforms != windows_only && !(emulated && c.options.injection.syscall);
}

std::vector<Case> cases_here()
{
	std::vector<Case> here;
	for (const Case &c : cases)
		if (runs_here(c))
			here.push_back(c);
	return here;
}

// Windows' rule for a command line: blanks separate, quotes enclose.
std::string command_line(const Case &c)
{
	if (c.options.windows.command_line)
		return c.options.windows.command_line;
	std::string line = "zelmoar";
	for (const std::string &a : c.args)
		line += a.empty() || a.find_first_of(" \t") != std::string::npos ? " \"" + a + "\"" : " " + a;
	return line;
}

// ---- The runner -------------------------------------------------------------

// A fresh directory for each run: run/ for the tool, scratch/ for the
// captured streams and logs.
class RunDirectory : public testing::Test {
protected:
	void SetUp() override
	{
		char base[] = "/tmp/zelmoar-test-XXXXXX";
		ASSERT_NE(mkdtemp(base), nullptr);
		root = base;
		dir = root / "run";
		scratch = root / "scratch";
		fs::create_directory(dir);
		fs::create_directory(scratch);
	}
	void TearDown() override
	{
		std::error_code ignored;
		fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
		fs::remove_all(root, ignored);
	}
	fs::path root, dir, scratch;
};

class Zelmoar : public RunDirectory, public testing::WithParamInterface<Case> {
};

// ZELMOAR_MEMCHECK=1: only the cases marked for it run, each under
// valgrind, whose log must stay empty.
bool memcheck_run()
{
	const char *memcheck = getenv("ZELMOAR_MEMCHECK");
	return memcheck && strcmp(memcheck, "1") == 0;
}

// valgrind's log would take a closed standard stream's descriptor, and it
// does not run under strace or Wine.
bool valgrind_can_run(const Case &c)
{
	const Streams &s = c.options.streams;
	return !on_wine && !emulated && !c.options.injection.syscall && s.in != closed && s.out != closed &&
	       s.err != closed;
}

// The whole 32-bit exit code, as the launcher saw it; the Unix side keeps
// its low 8 bits. A launcher that failed itself shows as -1000 - its status.
long long windows_exit_code(long long unix_status, const fs::path &status_file)
{
	std::string text = slurp(status_file);
	if (text.empty())
		return -1000 - unix_status;
	long long code = std::stoll(text);
	EXPECT_EQ(code & 0xFF, unix_status) << "exit code " << code;
	return code;
}

TEST_P(Zelmoar, Run)
{
	const Case &c = GetParam();
	const Options &o = c.options;
	bool root_user = geteuid() == 0;
	bool under_valgrind = memcheck_run();
	if (under_valgrind && !o.memcheck)
		GTEST_SKIP() << "not one of the runs under valgrind";
	if (under_valgrind) {
		ASSERT_TRUE(valgrind_can_run(c)) << "marked for valgrind, which cannot run it";
	}
	if (o.unprivileged && root_user && !have_command("setpriv"))
		GTEST_SKIP() << "needs setpriv to drop root for a permission check";
	if (o.injection.syscall && !have_command("strace"))
		GTEST_SKIP() << "needs strace for fault injection";

	for (const auto &input : c.inputs) {
		fs::create_directories((dir / input.first).parent_path());
		spit(dir / input.first, image_bytes(input.second));
	}
	std::string binary = ZELMOAR_BINARY, launcher = ZELMOAR_LAUNCHER;
	std::string wine_prefix = ZELMOAR_WINE_PREFIX "/user";
	std::vector<std::string> prefix;
	if (o.unprivileged) {
		// Unprivileged users must reach the binaries and own the files.
		if (on_wine) {
			// Made where the unprivileged user can reach it, which the
			// build tree may not be.
			if (root_user)
				wine_prefix = fs::weakly_canonical(ZELMOAR_WINE_PREFIX "/nobody").string();
			ASSERT_TRUE(fs::exists(wine_prefix + "/system.reg")) << "no Wine prefix in " << wine_prefix;
			fs::copy_file(launcher, scratch / "zelmoar_launch.exe");
			launcher = (scratch / "zelmoar_launch.exe").string();
		}
		fs::copy_file(binary, scratch / fs::path(binary).filename());
		binary = (scratch / fs::path(binary).filename()).string();
		fs::permissions(root, fs::perms(0755));
		fs::permissions(scratch, fs::perms(0777));
		if (root_user) {
			const int uid = ZELMOAR_UNPRIVILEGED_UID;
			ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
			for (const auto &input : c.inputs)
				ASSERT_EQ(chown((dir / input.first).c_str(), uid, uid), 0);
			prefix = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
			          "--clear-groups", "--"};
		}
	}
	if (c.setup)
		c.setup(dir);
	if (HasFatalFailure())
		return;
	if (o.injection.syscall) {
		fs::path file = o.injection.file == std::string("stdout") ? scratch / "stdout" : dir / o.injection.file;
		prefix = strace(scratch / "strace.log", file,
		                "inject=" + std::string(o.injection.syscall) + ":" + o.injection.fault +
		                    ":when=" + std::to_string(o.injection.nth));
	}

	fs::path memcheck_log = scratch / "memcheck.log";
	if (under_valgrind)
		prefix.insert(prefix.end(), {"valgrind", "-q", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
		                             "--errors-for-leak-kinds=definite,indirect,possible",
		                             "--log-file=" + memcheck_log.string()});

	const auto before = snapshot(dir);
	Launch r;
	r.streams = o.streams;
	r.argv = prefix;
	if (on_wine) {
		// Root sets Wine's environment, which setpriv hands on.
		r.argv.insert(r.argv.begin(), {ZELMOAR_WINE_ENV, wine_prefix});
		r.argv.insert(r.argv.end(), {"wine", launcher});
		r.env = {"ZELMOAR_LAUNCH_PROGRAM=Z:" + binary, "ZELMOAR_LAUNCH_LINE=" + command_line(c),
		         "ZELMOAR_LAUNCH_STATUS=Z:" + (scratch / "status").string()};
		if (o.windows.hold)
			r.env.push_back(std::string("ZELMOAR_LAUNCH_HOLD=") + o.windows.hold);
		if (o.windows.shared_streams)
			r.env.push_back("ZELMOAR_LAUNCH_STREAMS=shared");
	} else {
		if (emulated)
			r.argv.push_back(runner);
		r.argv.push_back(binary);
		r.argv.insert(r.argv.end(), c.args.begin(), c.args.end());
	}
	r.cwd = dir;
	Result result = run(r, scratch);
	if (on_wine)
		result.status = windows_exit_code(result.status, scratch / "status");

	if (!to_file(r.streams.out)) {
		EXPECT_EQ(result.out, c.out);
	}
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(result.status, c.status);
	if (under_valgrind) {
		EXPECT_EQ(slurp(memcheck_log), "") << "valgrind found errors";
	}

	fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
	auto after = snapshot(dir);
	if (to_file(r.streams.out)) {
		// What the file held before stays; the lines come after it.
		const char *file = r.streams.file;
		std::string &now = after[file];
		const std::string &old = before.at(file);
		EXPECT_EQ(now.substr(0, old.size()), old) << file << " lost what it held";
		EXPECT_EQ(now.substr(std::min(old.size(), now.size())), c.out);
		now = old;
	}
	if (c.output.name) {
		auto made = after.find(c.output.name);
		ASSERT_NE(made, after.end()) << "no output file " << c.output.name;
		std::string expected = even_bytes(slurp_head(dir / c.output.from, c.output.covered));
		if (expected.size() > c.output.kept)
			expected.resize(c.output.kept);
		EXPECT_TRUE(made->second == expected)
			<< "output of " << made->second.size() << " bytes, expected " << expected.size();
		after.erase(made);
		auto old = before.find(c.output.name);
		if (old != before.end())
			after[old->first] = old->second;
	}
	// Nothing else appeared, vanished or changed: the input least of all.
	EXPECT_EQ(after.size(), before.size());
	for (const auto &entry : before) {
		auto now = after.find(entry.first);
		ASSERT_NE(now, after.end()) << entry.first << " vanished";
		EXPECT_TRUE(now->second == entry.second) << entry.first << " changed";
	}
	for (const auto &entry : after)
		EXPECT_TRUE(before.count(entry.first)) << entry.first << " appeared";
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

std::string case_name(const testing::TestParamInfo<Case> &info)
{
	std::string name;
	for (const char *p = info.param.title; *p; p++)
		name += isalnum((unsigned char)*p) ? *p : '_';
	return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Zelmoar, testing::ValuesIn(cases_here()), case_name);

#ifndef ZELMOAR_WINE
// A selection that comes out empty would pass without running anything.
TEST(Memcheck, SomeCasesRunUnderValgrind)
{
	if (emulated)
		GTEST_SKIP() << "valgrind does not run a binary under an emulator";
	size_t marked = 0;
	for (const Case &c : cases_here())
		marked += c.options.memcheck && valgrind_can_run(c);
	EXPECT_GT(marked, 0u);
}

// A reader that opened the FIFO before the tool started. It lets the FIFO
// fill up first, so that the tool's write must wait for it. Then it stops
// and continues the writer, which ends that write short, and reads until
// the tool closes the FIFO.
std::string read_fifo(int fd, const std::atomic<pid_t> &writer)
{
	// Before any writer the FIFO polls as empty, not as ended.
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 30000) <= 0)
		return "";
	int capacity = fcntl(fd, F_GETPIPE_SZ), queued = 0;
	for (int waited = 0; waited < 30000 && ioctl(fd, FIONREAD, &queued) == 0 && queued < capacity; waited++)
		usleep(1000);
	usleep(10000);  // the writer waits for room now
	kill(writer, SIGSTOP);
	kill(writer, SIGCONT);

	std::string bytes;
	char buffer[65536];
	while (poll(&p, 1, 30000) > 0) {
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n == 0 || (n < 0 && errno != EAGAIN))
			break;
		if (n > 0)
			bytes.append(buffer, (size_t)n);
	}
	return bytes;
}

// More than a pipe holds, so that the write must wait for the reader, and
// is cut short: the rest follows it, no byte twice.
TEST_F(RunDirectory, FifoOutputGivesItsReaderTheEvenBytes)
{
	const std::string image = image_bytes(300000);
	spit(dir / "fw.qvx", image);
	ASSERT_EQ(mkfifo((dir / "fw.bin").c_str(), 0666), 0);
	int fd = open((dir / "fw.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	std::string received;
	std::atomic<pid_t> writer = 0;
	std::thread reader([&] { received = read_fifo(fd, writer); });

	Launch r;
	r.argv = {ZELMOAR_BINARY, "fw.qvx"};
	if (emulated)
		r.argv.insert(r.argv.begin(), runner);
	r.cwd = dir;
	r.pid = &writer;
	Result result = run(r, scratch);
	reader.join();
	close(fd);

	EXPECT_EQ(result.out, converted("fw.qvx", "fw.bin") + all_done);
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(result.status, 0);
	EXPECT_TRUE(received == even_bytes(image)) << received.size() << " bytes received";
}

// A reader that takes count bytes and leaves.
std::string read_fifo_and_leave(int fd, size_t count)
{
	std::string bytes;
	char buffer[4096];
	struct pollfd p = {fd, POLLIN, 0};
	while (bytes.size() < count && poll(&p, 1, 30000) > 0) {
		ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
		if (n == 0 || (n < 0 && errno != EAGAIN))
			break;
		if (n > 0)
			bytes.append(buffer, (size_t)n);
	}
	close(fd);
	return bytes;
}

TEST_F(RunDirectory, FifoReaderThatLeavesEndsTheRunWithABrokenPipe)
{
	const std::string image = image_bytes(1048576);
	spit(dir / "fw.qvx", image);
	ASSERT_EQ(mkfifo((dir / "fw.bin").c_str(), 0666), 0);
	int fd = open((dir / "fw.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	std::string received;
	std::thread reader([&] { received = read_fifo_and_leave(fd, 1000); });

	Launch r;
	r.argv = {ZELMOAR_BINARY, "fw.qvx"};
	if (emulated)
		r.argv.insert(r.argv.begin(), runner);
	r.cwd = dir;
	Result result = run(r, scratch);
	reader.join();

	EXPECT_EQ(result.out, converted("fw.qvx", "fw.bin"));
	EXPECT_EQ(result.err, report(EPIPE, 0xB01));
	EXPECT_EQ(result.status, EPIPE);
	EXPECT_TRUE(received == even_bytes(image).substr(0, 1000)) << received.size() << " bytes received";
}

// The report: standard input and output closed first, then one write of
// the whole line to standard error, and nothing after it.
TEST_F(RunDirectory, ReportClosesStandardInputAndOutputThenWritesOnce)
{
	if (!have_command("strace"))
		GTEST_SKIP() << "needs strace to see the order of the calls";
	if (emulated)
		GTEST_SKIP() << "strace would see the emulator's calls";
	spit(dir / "fw.qvx", image_bytes(100));
	Launch r;
	r.streams = stdout_full;
	r.argv = {"strace", "-qq", "-s", "64", "-o", (scratch / "strace.log").string(), "-e", "trace=close,write",
	          ZELMOAR_BINARY, "fw.qvx"};
	r.cwd = dir;
	Result result = run(r, scratch);
	EXPECT_EQ(result.err, report(ENOSPC, 0x501));
	EXPECT_EQ(result.status, ENOSPC);

	// Without strace's padding before the results.
	std::string log = std::regex_replace(slurp(scratch / "strace.log"), std::regex("\\) +="), ") =");
	size_t failed = log.rfind("write(1, ");
	ASSERT_NE(failed, std::string::npos) << log;
	size_t next = log.find('\n', failed);
	ASSERT_NE(next, std::string::npos) << log;
	EXPECT_EQ(log.substr(failed, next - failed),
	          "write(1, \"Reading fw.qvx...\\r\\n\", 19) = -1 ENOSPC (No space left on device)");
	EXPECT_EQ(log.substr(next + 1),
	          "close(0) = 0\n"
	          "close(1) = 0\n"
	          "write(2, \"Runtime error 28 at 00000501 TID=1.\\r\\n\", 37) = 37\n");
}
#endif

}  // namespace
