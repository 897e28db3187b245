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
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
// The failure locations under the tool's own names, with values of their
// own, so that they check its table.
const unsigned at_error_open_line = 0x201, at_measure_input = 0x301, at_warning_line = 0x302, at_read_image = 0x401,
               at_reading_line = 0x501, at_close_input = 0x601, at_writing_line = 0x801, at_error_create_line = 0x901,
               at_firmware_line = 0xA01, at_write_even_bytes = 0xB01, at_close_output = 0xC01, at_all_done_line = 0xD01;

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

// At most size bytes from the start of the file.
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

// The test's own environment with mine added, each replacing its namesake.
std::vector<char *> environment(const std::vector<std::string> &mine)
{
	std::vector<char *> env;
	env.reserve(mine.size());
	for (const std::string &e : mine)
		env.push_back(const_cast<char *>(e.c_str()));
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
	int out = open_stream(s.out, scratch / "stdout", file, &out_pipe);
	int err = open_stream(s.err, scratch / "stderr", file, &err_pipe);

	std::vector<char *> argv, env = environment(r.env);
	for (const std::string &a : r.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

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

using Files = std::vector<std::pair<std::string, size_t>>;  // name, size
using Setup = std::function<void(const fs::path &dir)>;

// The arguments, and what the run's directory holds before the run: files
// of image_bytes, and anything setup makes.
struct Tree {
	std::vector<std::string> args;
	Files inputs = {};
	Setup setup = {};
};

// The output file expected: the even bytes of the first `covered` bytes of
// `from`, of which the first `kept` made it into the file.
struct Output {
	std::string name;  // empty: no file may appear or change
	std::string from;
	size_t covered = SIZE_MAX;
	size_t kept = SIZE_MAX;
};

struct Expected {
	std::string out, err;
	long long status;
	Output output = {};
};

struct Case {
	const char *title;
	Tree tree;
	Expected expected;
	Options options = {};
};

// fw.qvx of size bytes, and the argument fw.qvx.
Tree fw(size_t size, Setup setup = {}) { return {{"fw.qvx"}, {{"fw.qvx", size}}, std::move(setup)}; }
// The same with an fw.bin of 7 bytes beside it.
Tree fw_and_bin(size_t size, Setup setup = {})
{
	return {{"fw.qvx"}, {{"fw.qvx", size}, {"fw.bin", 7}}, std::move(setup)};
}
// fw.qvx alone, for a Windows case whose command line is given whole.
Tree fw_only(size_t size) { return {{}, {{"fw.qvx", size}}}; }
// One argument naming one file of size bytes.
Tree at(const std::string &path, size_t size, Setup setup = {}) { return {{path}, {{path, size}}, std::move(setup)}; }

// path converted into name; output names the files where they differ from
// what the lines show (Windows shows backslashes and the OEM code page).
Expected done(const std::string &path = "fw.qvx", const std::string &name = "fw.bin", Output output = {})
{
	if (output.name.empty())
		output = {name, path};
	return {converted(path, name) + all_done, "", 0, output};
}
Expected done_qz7() { return {converted("fw.qvx", "fw.bin") + qz7 + all_done, "", 0, {"fw.bin", "fw.qvx", 512}}; }
Expected done_capped()
{
	return {warning + converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 1048576}};
}
// Converted into a device, which leaves no file.
Expected done_into_device() { return {converted("fw.qvx", "fw.bin") + all_done, "", 0}; }
Expected usage_shown() { return {usage, "", 1}; }
Expected refused_open(const std::string &shown) { return {error_open(shown), "", 2}; }
Expected refused_create(const std::string &path = "fw.qvx", const std::string &name = "fw.bin")
{
	return {converted(path, name) + error_create(name), "", 3};
}
// Ended without a line on standard output.
Expected silent(long long status) { return {"", "", status}; }
// A fatal failure: the report, and the error number as the status.
Expected fatal(const std::string &out, unsigned error, unsigned location, Output output = {})
{
	return {out, report(error, location), error, std::move(output)};
}
// fw.bin, holding the even bytes of fw.qvx, or only the first kept of them.
Output fw_bin(size_t kept = SIZE_MAX) { return {"fw.bin", "fw.qvx", SIZE_MAX, kept}; }
// stem.bin from stem.qvx, as the file system names them.
Output named(const std::string &stem) { return {stem + ".bin", stem + ".qvx"}; }

// The lines of a conversion of fw.qvx up to the output's creation.
const std::string fw_lines = converted("fw.qvx", "fw.bin");

// Paths at the limits of 255 characters.
const std::string reading_line_of_256 = std::string(256 - std::string("Reading .qvx...").size(), 'a') + ".qvx";
const std::string reading_line_of_256_name = reading_line_of_256.substr(0, reading_line_of_256.size() - 3) + "bin";
const std::string first_dot_last = std::string(254, 'd') + ".";  // the output name is the path
// Windows drops a name's trailing dot, so there the file has none.
const std::string first_dot_last_file = on_wine ? std::string(254, 'd') : first_dot_last;
const std::string path_of_256 = std::string(252, 'l') + ".qvx";
// 256 characters, whose output name cut to 255 would be an unrelated file.
const std::string path_of_256_beside_its_cut = "d/" + std::string(253, 'x') + ".";
const std::string its_cut = "d/" + std::string(253, 'x');
std::string repeated(const std::string &piece, size_t times)
{
	std::string s;
	for (size_t i = 0; i < times; i++)
		s += piece;
	return s;
}
const std::string cyrillic_256 = "d/" + repeated("\xD0\xB4", 127);
const std::string name_cut_in_bin_path = std::string(252, 'q') + ".qz";
const std::string name_cut_in_bin = std::string(252, 'q') + ".bi";

const Streams stdout_closed = {.out = closed};
const Streams stdout_full = {.out = dev_full};
const Streams stdout_broken = {.out = broken_pipe};
const Streams all_closed = {.in = closed, .out = closed, .err = closed};
Streams limited(rlim_t bytes) { return {.file_size_limit = bytes}; }
// A file-size limit that standard output reaches with exactly these lines.
Streams limited_to(const std::string &lines) { return limited(lines.size()); }
// The standard streams through pipes, so that the limit cuts only the output.
Options only_output_limited(rlim_t bytes) { return {.streams = {.out = piped, .err = piped, .file_size_limit = bytes}}; }
// A standard stream on a file of the run's directory, as the shell opens it.
Options stdout_to(Stream kind, const char *file) { return {.streams = {.out = kind, .file = file}}; }
Options stderr_to(const char *file) { return {.streams = {.err = appended, .file = file}}; }
Options stdin_from(const char *file) { return {.streams = {.in = rewritten, .file = file}}; }
Options inject(const char *syscall, const char *file, int nth, const char *fault)
{
	return {.injection = {syscall, file, nth, fault}};
}
Options windows_line(const char *line) { return {.platforms = windows_only, .windows = {.command_line = line}}; }
Options windows_hold(const char *hold) { return {.platforms = windows_only, .windows = {.hold = hold}}; }

// A name typed at a console, and how the tool shows it: Linux passes the
// bytes through; Windows takes the command line in the OEM code page (437
// under the locale the tests pin), where é is byte 0x82.
const std::string cafe_file = "caf\xC3\xA9";
const std::string cafe = on_wine ? "caf\x82" : cafe_file;
// A box drawing character that code page 437 has (0xC9) and 1252 lacks.
const std::string box_file = "a\xE2\x95\x94" "b";
const std::string box = on_wine ? "a\xC9" "b" : box_file;
// Characters code page 437 lacks, as they read there: its default character.
const std::string a_macron = on_wine ? "?" : "\xC4\x81";
const std::string fullwidth_fw_file = "\xEF\xBD\x86\xEF\xBD\x97";
const std::string fullwidth_fw = on_wine ? "??" : fullwidth_fw_file;

Setup make_dir(const char *name)
{
	return [=](const fs::path &dir) { fs::create_directory(dir / name); };
}
Setup make_fifo(const char *name)
{
	return [=](const fs::path &dir) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0666), 0); };
}
Setup symlink_to(const char *target, const char *name)
{
	return [=](const fs::path &dir) { fs::create_symlink(target, dir / name); };
}
Setup hard_link_to(const char *target, const char *name)
{
	return [=](const fs::path &dir) { fs::create_hard_link(dir / target, dir / name); };
}
// to holds from's bytes, edited.
Setup copy_as(const char *from, const char *to, const std::function<void(std::string &)> &edit = {})
{
	return [=](const fs::path &dir) {
		std::string bytes = slurp(dir / from);
		if (edit)
			edit(bytes);
		spit(dir / to, bytes);
	};
}
void last_byte_changed(std::string &bytes) { bytes.back() ^= 1; }
void one_byte_more(std::string &bytes) { bytes += 'x'; }
void last_byte_dropped(std::string &bytes) { bytes.pop_back(); }
// Grows the file to size bytes, sparse.
Setup grow(const char *name, uintmax_t size)
{
	return [=](const fs::path &dir) { fs::resize_file(dir / name, size); };
}
// name "": the run's directory itself.
Setup set_mode(const char *name, unsigned mode)
{
	return [=](const fs::path &dir) { fs::permissions(name[0] ? dir / name : dir, fs::perms(mode)); };
}

Setup then(const Setup &first, const Setup &second)
{
	return [=](const fs::path &dir) {
		first(dir);
		second(dir);
	};
}

// fw.qvx of size bytes converts to fw.bin.
Case converts(const char *title, size_t size, Options options = {}) { return {title, fw(size), done(), options}; }

const Case cases[] = {
	// The command line.
	{"no argument", {{}}, usage_shown(), {.memcheck = true}},
	{"empty argument", {{""}, {{"fw.qvx", 10}}}, usage_shown()},
	{"second argument ignored", {{"fw.qvx", "other.qvx"}, {{"fw.qvx", 10}, {"other.qvx", 20}}}, done()},
	{"blanks in the path", at("my fw.qvx", 33), done("my fw.qvx", "my fw.bin")},
	{"name outside ASCII", at(cafe_file + ".qvx", 40), done(cafe + ".qvx", cafe + ".bin", named(cafe_file))},
	{"usage with standard output closed", {{}}, silent(1), {.streams = stdout_closed}},
	// No look-alike stands in for a character: ā is not a, ｆ is not f.
	{"a character the code page lacks", {{"\xC4\x81.qvx"}, {{"a.qvx", 40}, {"a.bin", 7}}},
	 refused_open(a_macron + ".qvx")},
	{"full-width letters", {{fullwidth_fw_file + ".qvx"}, {{"fw.qvx", 40}, {"fw.bin", 7}}},
	 refused_open(fullwidth_fw + ".qvx")},
	{"a character the OEM code page has and the ANSI one lacks",
	 {{box_file + ".qvx"}, {{box_file + ".qvx", 40}, {"a+b.qvx", 30}, {"a+b.bin", 7}}},
	 done(box + ".qvx", box + ".bin", named(box_file))},

	// Lengths and the even-byte selection.
	converts("typical 2048 bytes", 2048, {.memcheck = true}),
	converts("empty input", 0, {.memcheck = true}),
	converts("1 byte", 1),
	converts("5 bytes", 5),
	converts("1023 bytes", 1023),
	{"1024 bytes are a QZ7 image", fw(1024), done_qz7(), {.memcheck = true}},
	converts("1025 bytes", 1025),
	converts("70000 bytes", 70000),
	converts("exactly 1048576 bytes", 1048576),
	{"1048577 bytes are capped", fw(1048577), done_capped()},
	{"2000000 bytes are capped", fw(2000000), done_capped(), {.memcheck = true}},
	{"2 GiB sparse file is capped", fw(100, grow("fw.qvx", 1ull << 31)), done_capped()},

	// Output names.
	{"first dot counts", at("fw.tar.qvx", 64), done("fw.tar.qvx")},
	{"no dot gives bin", at("fw", 64), done("fw", "bin")},
	{"dot in a directory name", at("sub.d/fw.qvx", 64), done("sub.d/fw.qvx", "sub.bin")},
	{"existing output is truncated", {{"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 5000}}}, done()},
	{"lines of 256 characters are cut", at(reading_line_of_256, 300),
	 done(reading_line_of_256, reading_line_of_256_name)},
	{"output name cut inside bin", at(name_cut_in_bin_path, 40), done(name_cut_in_bin_path, name_cut_in_bin)},

	// The input cannot be opened.
	{"missing input", {{"missing.qvx"}}, refused_open("missing.qvx"), {.memcheck = true}},
	{"input is a directory", {{"dir.qvx"}, {}, make_dir("dir.qvx")}, refused_open("dir.qvx")},
	{"path over 255 characters", {{path_of_256}, {{path_of_256.substr(0, 200), 10}}}, refused_open(path_of_256)},
	// Bytes on POSIX: a Cyrillic letter takes two.
	{"path of d/ and 127 Cyrillic letters, 256 bytes", at(cyrillic_256, 10), refused_open(cyrillic_256),
	 {.platforms = linux_only}},
	{"path over 255 characters beside what its cut name names",
	 {{path_of_256_beside_its_cut}, {{path_of_256_beside_its_cut, 100}, {its_cut, 50}}},
	 refused_open(path_of_256_beside_its_cut)},
	{"input is a broken symbolic link", {{"fw.qvx"}, {}, symlink_to("nowhere.qvx", "fw.qvx")}, refused_open("fw.qvx")},
	{"output directory missing", {{"fw"}}, refused_open("fw")},

	// The output cannot be created, or would be the input itself.
	{"directory named like the output", fw(10, make_dir("fw.bin")), refused_create(), {.memcheck = true}},
	{"input named like its output", at("fw.bin", 100), refused_create("fw.bin"), {.memcheck = true}},
	{"output is a symbolic link to the input", fw(100, symlink_to("fw.qvx", "fw.bin")), refused_create()},
	{"output is a hard link to the input", fw(100, hard_link_to("fw.qvx", "fw.bin")), refused_create()},
	{"output reaches the input through ..", {{"sub.d/../sub.bin"}, {{"sub.bin", 100}}, make_dir("sub.d")},
	 refused_create("sub.d/../sub.bin", "sub.bin")},
	// A file system may show the input under a second identity (an overlay,
	// a FUSE mirror): an output that holds its bytes is taken for it.
	{"output is a copy of the input", fw(2048, copy_as("fw.qvx", "fw.bin")), refused_create()},
	{"output is a copy of the input, its last byte changed", fw(2048, copy_as("fw.qvx", "fw.bin", last_byte_changed)),
	 done()},
	{"output holds the input's bytes and one more", fw(2048, copy_as("fw.qvx", "fw.bin", one_byte_more)), done()},
	{"output holds the input's bytes but the last", fw(2048, copy_as("fw.qvx", "fw.bin", last_byte_dropped)), done()},
	{"output is a copy of a capped input", fw(2000000, copy_as("fw.qvx", "fw.bin")),
	 {warning + fw_lines + error_create("fw.bin"), "", 3}},
	{"empty output beside an empty input", {{"fw.qvx"}, {{"fw.qvx", 0}, {"fw.bin", 0}}}, done()},
	// Wine asks the file for reading too.
	{"output is an unreadable copy of the input",
	 fw_and_bin(2048, then(copy_as("fw.qvx", "fw.bin"), set_mode("fw.bin", 0200))), done(),
	 {.unprivileged = true, .platforms = linux_only}},
	{"255 characters ending in the first dot", {{first_dot_last}, {{first_dot_last_file, 100}}},
	 refused_create(first_dot_last, first_dot_last)},
	// Opened read-write, the FIFO would swallow the image unread.
	{"FIFO named like the output, nobody reading", fw(3000, make_fifo("fw.bin")), refused_create()},

	// A standard stream's file is the input or the output: no line or
	// report may land in the image, and the tool may not read its own output.
	// Standard output as the shell's <>, >> and > (which has emptied the
	// input) leaves no line at all; the lines of the others land in it.
	{"standard output rewrites the input", fw_and_bin(100), silent(2), stdout_to(rewritten, "fw.qvx")},
	{"standard output appends to the input", fw_and_bin(100), silent(2), stdout_to(appended, "fw.qvx")},
	{"standard output truncated the input", fw_and_bin(0), silent(2), stdout_to(truncated, "fw.qvx")},
	{"standard error appends to the input", fw_and_bin(100), refused_open("fw.qvx"), stderr_to("fw.qvx")},
	{"standard output appends to the output", fw_and_bin(100), refused_create(), stdout_to(appended, "fw.bin")},
	{"standard error appends to the output", fw_and_bin(100), refused_create(), stderr_to("fw.bin")},
	{"standard input is the FIFO named like the output", fw(3000, make_fifo("fw.bin")), refused_create(),
	 stdin_from("fw.bin")},
	{"standard input is the output", fw_and_bin(100), refused_create(), stdin_from("fw.bin")},
	{"output is a link to standard output", fw(100, symlink_to("/dev/stdout", "fw.bin")), refused_create()},

	// Devices. Windows takes only a disk file: a reserved name reaches a
	// device in any folder.
	{"output name is a device", {{}, {{"nul.old/fw.qvx", 30}}}, refused_create("nul.old\\fw.qvx", "nul.bin"),
	 windows_line("zelmoar nul.old\\fw.qvx")},
	{"output is a link to a character device", fw(100, symlink_to("/dev/full", "fw.bin")), refused_create(),
	 {.platforms = windows_only}},
	{"output is /dev/full", fw(100, symlink_to("/dev/full", "fw.bin")), fatal(fw_lines, ENOSPC, at_write_even_bytes),
	 {.platforms = linux_only, .memcheck = true}},
	// Standard input elsewhere: /dev/null would be its file.
	{"output is a link to /dev/null", fw(100, symlink_to("/dev/null", "fw.bin")), done_into_device(),
	 {.streams = {.in = closed}, .platforms = linux_only}},
	{"input is a FIFO", {{"fw.qvx"}, {}, make_fifo("fw.qvx")}, fatal("", not_seekable, at_measure_input),
	 {.memcheck = true}},

	// Standard streams that fail.
	{"standard output closed", fw(100), fatal("", stream_closed, at_reading_line), {.streams = stdout_closed}},
	// Wine itself cannot start without them.
	{"all standard streams closed", fw(100), silent(stream_closed), {.streams = all_closed, .platforms = linux_only}},
	{"standard output closed, input missing", {{"missing.qvx"}}, fatal("", stream_closed, at_error_open_line),
	 {.streams = stdout_closed}},
	{"standard output is /dev/full", fw(100), fatal("", disk_full, at_reading_line),
	 {.streams = stdout_full, .memcheck = true}},
	{"warning to /dev/full", fw(1048577), fatal("", disk_full, at_warning_line), {.streams = stdout_full}},
	{"standard error closed, standard output full", fw(100), silent(disk_full),
	 {.streams = {.out = dev_full, .err = closed}}},
	{"standard output is a broken pipe", fw(100), fatal("", pipe_broken, at_reading_line),
	 {.streams = stdout_broken, .memcheck = true}},
	converts("only standard input closed", 100, {.streams = {.in = closed}}),
	// The input must not take descriptor 2, which would make it standard
	// error's file.
	converts("standard input and error closed", 100, {.streams = {.in = closed, .err = closed}, .platforms = linux_only}),

	// A file-size limit: on the output part way, and on standard output.
	// Whatever the limit, odd or even, the file keeps exactly that many
	// even bytes.
	{"file-size limit stops the output", fw(1000), fatal(fw_lines, EFBIG, at_write_even_bytes, fw_bin(100)),
	 {.streams = limited(100), .memcheck = true}},
	{"file-size limit of 1 byte", fw(1048576), fatal(fw_lines, EFBIG, at_write_even_bytes, fw_bin(1)),
	 only_output_limited(1)},
	{"file-size limit of 4097 bytes", fw(1048576), fatal(fw_lines, EFBIG, at_write_even_bytes, fw_bin(4097)),
	 only_output_limited(4097)},
	{"file-size limit of 262143 bytes", fw(1048576), fatal(fw_lines, EFBIG, at_write_even_bytes, fw_bin(262143)),
	 only_output_limited(262143)},
	{"file-size limit cuts All done", fw(20), fatal(fw_lines + "All ", EFBIG, at_all_done_line, fw_bin()),
	 {.streams = limited_to(fw_lines + "All ")}},
	{"file-size limit on the Error create file line", fw(20, make_dir("fw.bin")),
	 fatal(fw_lines, EFBIG, at_error_create_line),
	 {.streams = limited_to(fw_lines)}},
	{"file-size limit on the QZ7 line", fw(1024), fatal(fw_lines, EFBIG, at_firmware_line, fw_bin(0)),
	 {.streams = limited_to(fw_lines)}},

	// Permissions, as an unprivileged user. Wine keeps a file's read-only
	// attribute in its permission bits, so the first case is that attribute.
	{"read-only input", fw(100, set_mode("fw.qvx", 0444)), refused_open("fw.qvx"), {.unprivileged = true}},
	{"read-only output", fw_and_bin(100, set_mode("fw.bin", 0444)), refused_create(), {.unprivileged = true}},
	{"unwritable directory", fw(100, set_mode("", 0555)), refused_create(), {.unprivileged = true}},
	converts("unprivileged run", 100, {.unprivileged = true, .memcheck = true}),
	// Opened for writing only, an output needs no read permission. Wine
	// itself asks the file for reading too, and is refused.
	{"write-only output", fw_and_bin(100, set_mode("fw.bin", 0200)), done(),
	 {.unprivileged = true, .platforms = linux_only}},

	// Faults injected by strace. The first output request fails: nothing
	// reached the file.
	{"short read", fw(2048), fatal("", 100, at_read_image), inject("read", "fw.qvx", 1, "retval=100")},
	{"read that delivers no byte", fw(2048), fatal("", 100, at_read_image), inject("read", "fw.qvx", 1, "retval=0")},
	{"failed read", fw(2048), fatal("", EIO, at_read_image), inject("read", "fw.qvx", 1, "error=EIO")},
	{"failed seek to the end", fw(2048), fatal("", EOVERFLOW, at_measure_input),
	 inject("lseek", "fw.qvx", 2, "error=EOVERFLOW")},
	{"failed seek back", fw(2048), fatal("", EINVAL, at_measure_input), inject("lseek", "fw.qvx", 3, "error=EINVAL")},
	{"failed close of the input", fw(2048), fatal(reading("fw.qvx"), EIO, at_close_input),
	 inject("close", "fw.qvx", 1, "error=EIO")},
	{"failed close of the input with status 2", fw(2048), fatal(reading("fw.qvx"), ENOENT, at_close_input),
	 inject("close", "fw.qvx", 1, "error=ENOENT")},
	{"failed close of the output", fw(2048), fatal(fw_lines, EIO, at_close_output, fw_bin()),
	 inject("close", "fw.bin", 1, "error=EIO")},
	{"write that takes no byte", fw(100), fatal(fw_lines, 101, at_write_even_bytes, fw_bin(0)),
	 inject("write", "fw.bin", 1, "retval=0")},
	{"failed write of the output", fw(100), fatal(fw_lines, EIO, at_write_even_bytes, fw_bin(0)),
	 inject("write", "fw.bin", 1, "error=EIO")},
	{"write of the output refused, disk full", fw(100), fatal(fw_lines, ENOSPC, at_write_even_bytes, fw_bin(0)),
	 inject("write", "fw.bin", 1, "error=ENOSPC")},
	{"failed Writing line", fw(100), fatal(reading("fw.qvx"), EIO, at_writing_line),
	 inject("write", "stdout", 2, "error=EIO")},

	// Exact Windows command lines.
	{"quotes only where an argument would begin are skipped", fw_only(30), done(), windows_line("zelmoar \"\" fw.qvx")},
	{"a lone trailing quote is no argument", fw_only(30), usage_shown(), windows_line("zelmoar \"")},
	{"blanks only are no argument", fw_only(30), usage_shown(), windows_line("zelmoar \t  ")},
	{"quotes inside an argument are dropped", {{}, {{"fw.qvx", 30}, {"other.qvx", 30}}}, done(),
	 windows_line("zelmoar fw\".q\"vx\tother.qvx")},
	{"quoted program and path with blanks", {{}, {{"my fw.qvx", 30}}}, done("my fw.qvx", "my fw.bin"),
	 windows_line("\"C:\\Program Files\\zelmoar.exe\"  \"my fw.qvx\"")},
	// A C runtime would read \" as a quote inside the argument.
	{"a backslash escapes nothing", {{}, {{"x/fw.qvx", 30}}}, done("x\\fw.qvx", "x\\fw.bin", named("x/fw")),
	 windows_line("zelmoar \"x\\\"fw.qvx")},
	{"dot in a directory name, Windows style", {{}, {{"dir.old/fw.qvx", 30}}},
	 done("dir.old\\fw.qvx", "dir.bin", {"dir.bin", "dir.old/fw.qvx"}), windows_line("zelmoar dir.old\\fw.qvx")},
	{"a character the code page lacks, only in the tool's own name", fw_only(30), done(),
	 windows_line("zelmo\xC4\x81r fw.qvx")},
	{"a parent directory leaves only the dot", {{}, {{"fw.qvx", 30}}, make_dir("sub")},
	 done("sub\\..\\fw.qvx", "sub\\.bin", {"sub/.bin", "fw.qvx"}), windows_line("zelmoar sub\\..\\fw.qvx")},

	// Another process holds a file open.
	{"input held open, shared for reading only", fw(30), refused_open("fw.qvx"), windows_hold("read:fw.qvx")},
	{"input held open, shared for reading and writing", fw(30), done(), windows_hold("both:fw.qvx")},
	{"output held open, not shared", fw_and_bin(30), refused_create(), windows_hold("exclusive:fw.bin")},
	// The output is opened for writing only, and a copy of the input that
	// cannot be read back is not taken for the input.
	{"copy of the input as the output, held open, shared for writing only", fw(30, copy_as("fw.qvx", "fw.bin")),
	 done(), windows_hold("write:fw.bin")},

	// Closing standard output must not take the report with it: it lands
	// in the one handle.
	{"one handle for standard output and error", {{"fw.qvx"}, {}, make_fifo("fw.qvx")},
	 {report(not_seekable, at_measure_input), "", not_seekable},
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
	for (const std::string &a : c.tree.args)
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

// The build under test and the words in front of it (setpriv, strace,
// valgrind; Wine's environment and the launcher).
struct Build {
	std::string binary = ZELMOAR_BINARY, launcher = ZELMOAR_LAUNCHER;
	std::string wine_prefix = ZELMOAR_WINE_PREFIX "/user";
	std::vector<std::string> prefix;
};

// The case's files, owned by the unprivileged user where it runs as one.
void make_tree(const Case &c, const fs::path &dir, bool unprivileged_root)
{
	for (const auto &input : c.tree.inputs) {
		fs::create_directories((dir / input.first).parent_path());
		spit(dir / input.first, image_bytes(input.second));
	}
	if (unprivileged_root) {
		const int uid = ZELMOAR_UNPRIVILEGED_UID;
		ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
		for (const auto &input : c.tree.inputs)
			ASSERT_EQ(chown((dir / input.first).c_str(), uid, uid), 0);
	}
	if (c.tree.setup)
		c.tree.setup(dir);
}

// An unprivileged user must reach the binaries, which the build tree may
// not let it, so they are copied to scratch; root drops to that user.
void choose_build(const Case &c, const fs::path &root, const fs::path &scratch, Build *b)
{
	const Options &o = c.options;
	if (o.unprivileged) {
		bool root_user = geteuid() == 0;
		if (on_wine) {
			if (root_user)
				b->wine_prefix = fs::weakly_canonical(ZELMOAR_WINE_PREFIX "/nobody").string();
			ASSERT_TRUE(fs::exists(b->wine_prefix + "/system.reg")) << "no Wine prefix in " << b->wine_prefix;
			fs::copy_file(b->launcher, scratch / "zelmoar_launch.exe");
			b->launcher = (scratch / "zelmoar_launch.exe").string();
		}
		fs::path copy = scratch / fs::path(b->binary).filename();
		fs::copy_file(b->binary, copy);
		b->binary = copy.string();
		fs::permissions(root, fs::perms(0755));
		fs::permissions(scratch, fs::perms(0777));
		if (root_user) {
			const std::string uid = std::to_string(ZELMOAR_UNPRIVILEGED_UID);
			b->prefix = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"};
		}
	}
	if (o.injection.syscall) {
		const Injection &i = o.injection;
		fs::path file = i.file == std::string("stdout") ? scratch / "stdout" : root / "run" / i.file;
		b->prefix = strace(scratch / "strace.log", file,
		                   "inject=" + std::string(i.syscall) + ":" + i.fault + ":when=" + std::to_string(i.nth));
	}
	if (memcheck_run())
		b->prefix.insert(b->prefix.end(),
		                 {"valgrind", "-q", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
		                  "--errors-for-leak-kinds=definite,indirect,possible",
		                  "--log-file=" + (scratch / "memcheck.log").string()});
}

Launch launch(const Case &c, const Build &b, const fs::path &dir, const fs::path &scratch)
{
	Launch r;
	r.streams = c.options.streams;
	r.argv = b.prefix;
	r.cwd = dir;
	if (on_wine) {
		// Root sets Wine's environment, which setpriv hands on.
		r.argv.insert(r.argv.begin(), {ZELMOAR_WINE_ENV, b.wine_prefix});
		r.argv.insert(r.argv.end(), {"wine", b.launcher});
		r.env = {"ZELMOAR_LAUNCH_PROGRAM=Z:" + b.binary, "ZELMOAR_LAUNCH_LINE=" + command_line(c),
		         "ZELMOAR_LAUNCH_STATUS=Z:" + (scratch / "status").string()};
		if (c.options.windows.hold)
			r.env.push_back(std::string("ZELMOAR_LAUNCH_HOLD=") + c.options.windows.hold);
		if (c.options.windows.shared_streams)
			r.env.push_back("ZELMOAR_LAUNCH_STREAMS=shared");
		return r;
	}
	if (emulated)
		r.argv.push_back(runner);
	r.argv.push_back(b.binary);
	r.argv.insert(r.argv.end(), c.tree.args.begin(), c.tree.args.end());
	return r;
}

// Standard output (where it went to a file, what the file says after
// what it held), standard error, the status, valgrind's log.
void compare_streams(const Case &c, const Result &result, const fs::path &scratch)
{
	const Expected &e = c.expected;
	if (!to_file(c.options.streams.out)) {
		EXPECT_EQ(result.out, e.out);
	}
	EXPECT_EQ(result.err, e.err);
	EXPECT_EQ(result.status, e.status);
	if (memcheck_run()) {
		EXPECT_EQ(slurp(scratch / "memcheck.log"), "") << "valgrind found errors";
	}
}

using Snapshot = std::map<std::string, std::string>;

// The output holds what it should, and nothing else appeared, vanished or
// changed: the input least of all.
void compare_files(const Case &c, const fs::path &dir, const Snapshot &before, Snapshot after)
{
	const Streams &s = c.options.streams;
	if (to_file(s.out)) {
		// What the file held before stays; the lines come after it.
		std::string &now = after[s.file];
		const std::string &old = before.at(s.file);
		EXPECT_EQ(now.substr(0, old.size()), old) << s.file << " lost what it held";
		EXPECT_EQ(now.substr(std::min(old.size(), now.size())), c.expected.out);
		now = old;
	}
	const Output &output = c.expected.output;
	if (!output.name.empty()) {
		auto made = after.find(output.name);
		ASSERT_NE(made, after.end()) << "no output file " << output.name;
		std::string expected = even_bytes(slurp_head(dir / output.from, output.covered));
		if (expected.size() > output.kept)
			expected.resize(output.kept);
		EXPECT_TRUE(made->second == expected)
			<< "output of " << made->second.size() << " bytes, expected " << expected.size();
		after.erase(made);
		auto old = before.find(output.name);
		if (old != before.end())
			after[old->first] = old->second;
	}
	EXPECT_EQ(after.size(), before.size());
	for (const auto &entry : before) {
		auto now = after.find(entry.first);
		ASSERT_NE(now, after.end()) << entry.first << " vanished";
		EXPECT_TRUE(now->second == entry.second) << entry.first << " changed";
	}
	for (const auto &entry : after)
		EXPECT_TRUE(before.count(entry.first)) << entry.first << " appeared";
}

TEST_P(Zelmoar, Run)
{
	const Case &c = GetParam();
	const Options &o = c.options;
	if (memcheck_run() && !o.memcheck)
		GTEST_SKIP() << "not one of the runs under valgrind";
	if (memcheck_run()) {
		ASSERT_TRUE(valgrind_can_run(c)) << "marked for valgrind, which cannot run it";
	}
	if (o.unprivileged && geteuid() == 0 && !have_command("setpriv"))
		GTEST_SKIP() << "needs setpriv to drop root for a permission check";
	if (o.injection.syscall && !have_command("strace"))
		GTEST_SKIP() << "needs strace for fault injection";

	make_tree(c, dir, o.unprivileged && geteuid() == 0);
	Build build;
	choose_build(c, root, scratch, &build);
	if (HasFatalFailure())
		return;

	const Snapshot before = snapshot(dir);
	Result result = run(launch(c, build, dir, scratch), scratch);
	if (on_wine)
		result.status = windows_exit_code(result.status, scratch / "status");
	compare_streams(c, result, scratch);
	fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
	compare_files(c, dir, before, snapshot(dir));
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

// The Linux binary on args in cwd, under its emulator where it needs one.
Launch tool(const fs::path &cwd, const std::vector<std::string> &args, Streams streams = {})
{
	Launch r;
	if (emulated)
		r.argv.push_back(runner);
	r.argv.push_back(ZELMOAR_BINARY);
	r.argv.insert(r.argv.end(), args.begin(), args.end());
	r.cwd = cwd;
	r.streams = streams;
	return r;
}

// Reads the FIFO until it ends or count bytes came.
std::string read_fifo(int fd, size_t count = SIZE_MAX)
{
	std::string bytes;
	char buffer[65536];
	struct pollfd p = {fd, POLLIN, 0};
	while (bytes.size() < count && poll(&p, 1, 30000) > 0) {
		ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
		if (n == 0 || (n < 0 && errno != EAGAIN))
			break;
		if (n > 0)
			bytes.append(buffer, (size_t)n);
	}
	return bytes;
}

using FifoReader = std::function<std::string(int fd, const std::atomic<pid_t> &writer)>;

// Converts image into the FIFO fw.bin, which a reader opened before the tool
// started; *received is what the reader got.
Result convert_into_fifo(const fs::path &dir, const fs::path &scratch, const std::string &image,
                         const FifoReader &reader, std::string *received)
{
	spit(dir / "fw.qvx", image);
	EXPECT_EQ(mkfifo((dir / "fw.bin").c_str(), 0666), 0);
	int fd = open((dir / "fw.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	std::atomic<pid_t> writer = 0;
	// Closing it is how the reader leaves.
	std::thread thread([&] {
		*received = reader(fd, writer);
		close(fd);
	});

	Launch r = tool(dir, {"fw.qvx"});
	r.pid = &writer;
	Result result = run(r, scratch);
	thread.join();
	return result;
}

// More than a pipe holds, so that the write must wait for the reader. The
// reader lets the FIFO fill up first, then stops and continues the writer,
// which ends its write short: the rest must follow it, no byte twice.
TEST_F(RunDirectory, FifoOutputGivesItsReaderTheEvenBytes)
{
	const std::string image = image_bytes(300000);
	std::string received;
	Result result = convert_into_fifo(dir, scratch, image, [](int fd, const std::atomic<pid_t> &writer) {
		// Before any writer the FIFO polls as empty, not as ended.
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 30000) <= 0)
			return std::string();
		int capacity = fcntl(fd, F_GETPIPE_SZ), queued = 0;
		for (int waited = 0; waited < 30000 && ioctl(fd, FIONREAD, &queued) == 0 && queued < capacity; waited++)
			usleep(1000);
		usleep(10000);  // the writer waits for room now
		kill(writer, SIGSTOP);
		kill(writer, SIGCONT);
		return read_fifo(fd);
	}, &received);

	EXPECT_EQ(result.out, converted("fw.qvx", "fw.bin") + all_done);
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(result.status, 0);
	EXPECT_TRUE(received == even_bytes(image)) << received.size() << " bytes received";
}

// A reader that takes 1000 bytes and leaves: the run ends with a broken
// pipe, and the reader got exactly those bytes.
TEST_F(RunDirectory, FifoReaderThatLeavesEndsTheRunWithABrokenPipe)
{
	const std::string image = image_bytes(1048576);
	std::string received;
	Result result = convert_into_fifo(
		dir, scratch, image, [](int fd, const std::atomic<pid_t> &) { return read_fifo(fd, 1000); }, &received);

	EXPECT_EQ(result.out, converted("fw.qvx", "fw.bin"));
	EXPECT_EQ(result.err, report(EPIPE, at_write_even_bytes));
	EXPECT_EQ(result.status, EPIPE);
	EXPECT_TRUE(received == even_bytes(image).substr(0, 1000)) << received.size() << " bytes received";
}

// ---- Mounted file systems, as root ----------------------------------------

// Runs a command of fixed words and paths of mkdtemp, its output dropped.
bool quietly(const std::string &command)
{
	std::string quiet = command + " >/dev/null 2>&1";
	return system(quiet.c_str()) == 0;  // NOLINT(cert-env33-c): no outside input
}

// A run directory whose mounts are undone when the case ends.
class MountedRun : public RunDirectory {
protected:
	void TearDown() override
	{
		for (auto point = mounts.rbegin(); point != mounts.rend(); ++point)
			if (umount2(point->c_str(), 0) < 0)
				(void)umount2(point->c_str(), MNT_DETACH);
		RunDirectory::TearDown();
	}
	// Runs command, which mounts something at point; false where that is
	// not allowed or not installed.
	bool mounted(const std::string &command, const fs::path &point)
	{
		fs::create_directories(point);
		if (geteuid() != 0 || !quietly(command))
			return false;
		mounts.push_back(point);
		return true;
	}
	bool mounted_tmpfs(const fs::path &point)
	{
		return mounted("mount -t tmpfs -o size=8m tmpfs '" + point.string() + "'", point);
	}
	std::vector<fs::path> mounts;
};

// One file under two identities: the run's input is image in one view,
// and its output a link to the same file in the other. The output holds
// the input's bytes, so the run refuses it and the input stays whole.
void expect_input_kept(const Result &result, const std::string &path, const fs::path &input,
                       const std::string &image)
{
	std::string name = path.substr(0, path.find('.')) + ".bin";
	EXPECT_EQ(result.out, converted(path, name) + error_create(name));
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(result.status, 3);
	EXPECT_TRUE(slurp(input) == image) << "the input changed";
}

// An overlay's merged view and its upper directory: fw.bin, in the lower
// layer, links to the upper copy of the merged fw.qvx.
TEST_F(MountedRun, OverlayUpperFileIsTheInput)
{
	const fs::path lower = dir / "l", upper = dir / "u", work = dir / "w", merged = dir / "m";
	fs::create_directories(lower);
	fs::create_directories(upper);
	fs::create_directories(work);
	const std::string image = image_bytes(2048);
	spit(lower / "fw.qvx", image);
	fs::create_symlink("../u/fw.qvx", lower / "fw.bin");
	if (!mounted("mount -t overlay overlay -o lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
	                     ",workdir=" + work.string() + " '" + merged.string() + "'",
	             merged))
		GTEST_SKIP() << "needs root and overlayfs to mount an overlay";
	expect_input_kept(run(tool(merged, {"fw.qvx"}), scratch), "fw.qvx", merged / "fw.qvx", image);
}

// A FUSE mirror (bindfs) and the directory it mirrors.
TEST_F(MountedRun, FuseMirroredFileIsTheInput)
{
	const fs::path real = dir / "r", mirror = dir / "m";
	fs::create_directories(real);
	const std::string image = image_bytes(2048);
	spit(real / "fw.qvx", image);
	fs::create_symlink("../r/fw.qvx", real / "fw.bin");
	if (!have_command("bindfs") || !mounted("bindfs '" + real.string() + "' '" + mirror.string() + "'", mirror))
		GTEST_SKIP() << "needs root, FUSE and bindfs to mirror a directory";
	expect_input_kept(run(tool(dir, {"m/fw.qvx"}), scratch), "m/fw.qvx", real / "fw.qvx", image);
}

// A nearly full ext4 may refuse a whole write request that one-byte writes
// would have filled it with in part: the output is then shorter, but still
// a prefix of the even bytes, and the failure is reported the same.
TEST_F(MountedRun, NearlyFullExt4KeepsAPrefixOfTheEvenBytes)
{
	const fs::path disk = root / "ext4.img", mnt = dir / "m";
	spit(disk, "");
	fs::resize_file(disk, 8 << 20);
	if (!have_command("mkfs.ext4") || !quietly("mkfs.ext4 -q -F -m 0 '" + disk.string() + "'") ||
	    !mounted("mount -o loop '" + disk.string() + "' '" + mnt.string() + "'", mnt))
		GTEST_SKIP() << "needs root, mkfs.ext4 and a loop device to mount an ext4";
	const std::string image = image_bytes(1048576);
	spit(mnt / "fw.qvx", image);
	sync();
	struct statvfs room;
	ASSERT_EQ(statvfs(mnt.c_str(), &room), 0);
	// Room for a little more than half of the output's 524288 bytes.
	spit(mnt / "filler", std::string(room.f_bavail * room.f_bsize - 300032, '\0'));
	sync();

	Result result = run(tool(mnt, {"fw.qvx"}), scratch);
	EXPECT_EQ(result.out, fw_lines);
	EXPECT_EQ(result.err, report(ENOSPC, at_write_even_bytes));
	EXPECT_EQ(result.status, ENOSPC);
	std::string output = slurp(mnt / "fw.bin");
	EXPECT_TRUE(output == even_bytes(image).substr(0, output.size())) << output.size() << " bytes, not a prefix";
	EXPECT_TRUE(slurp(mnt / "fw.qvx") == image) << "the input changed";
}

// Two file systems number their files alike: standard output's file on one
// tmpfs has the inode number that fw.bin gets on the other, and is another
// file all the same.
TEST_F(MountedRun, StandardOutputOnAnotherFileSystemWithTheOutputsInodeNumber)
{
	const fs::path a = dir / "a", b = dir / "b";
	if (!mounted_tmpfs(a) || !mounted_tmpfs(b))
		GTEST_SKIP() << "needs root to mount two tmpfs";
	// A fresh tmpfs numbers its files 2, 3, ...: fw.qvx is 2 and fw.bin 3.
	spit(a / "first", "");
	spit(a / "out", "");
	const std::string image = image_bytes(100);
	spit(b / "fw.qvx", image);

	Result result = run(tool(b, {"fw.qvx"}, {.out = appended, .file = "../a/out"}), scratch);
	EXPECT_EQ(slurp(a / "out"), fw_lines + all_done);
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(result.status, 0);
	EXPECT_TRUE(slurp(b / "fw.bin") == even_bytes(image));
	struct stat out, bin;
	ASSERT_EQ(stat((a / "out").c_str(), &out), 0);
	ASSERT_EQ(stat((b / "fw.bin").c_str(), &bin), 0);
	EXPECT_EQ(out.st_ino, bin.st_ino) << "the two inode numbers differ: the case shows nothing";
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
	EXPECT_EQ(result.err, report(ENOSPC, at_reading_line));
	EXPECT_EQ(result.status, ENOSPC);

	// Without strace's padding before the results.
	std::string log = std::regex_replace(slurp(scratch / "strace.log"), std::regex("\\) +="), ") =");
	size_t failed = log.rfind("write(1, ");
	ASSERT_NE(failed, std::string::npos) << log;
	size_t next = log.find('\n', failed);
	ASSERT_NE(next, std::string::npos) << log;
	const std::string line = reading("fw.qvx"), line_report = report(ENOSPC, at_reading_line);
	EXPECT_EQ(log.substr(failed, next - failed), "write(1, \"Reading fw.qvx...\\r\\n\", " + std::to_string(line.size()) +
	                                                 ") = -1 ENOSPC (No space left on device)");
	EXPECT_EQ(log.substr(next + 1), "close(0) = 0\n"
	                                "close(1) = 0\n"
	                                "write(2, \"Runtime error 28 at 00000501 TID=1.\\r\\n\", " +
	                                    std::to_string(line_report.size()) + ") = " +
	                                    std::to_string(line_report.size()) + "\n");
}
#endif

}  // namespace
