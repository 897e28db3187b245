// How an end-to-end case runs the real tool: the files of its directory,
// a child process with the standard streams the case asks for, the build
// under test and the words in front of it (setpriv, strace, valgrind; Wine's
// environment and the launcher), and what the run must show.
#ifndef ZELMOAR_TESTS_HARNESS_H
#define ZELMOAR_TESTS_HARNESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// The build under test, from the definitions it was compiled with: Wine
// runs zelmoar.exe through a launcher, with Wine's settings, in prefixes
// under one folder (all three "" elsewhere); a binary for another processor
// runs under an emulator, where strace would see the emulator's calls, not
// the tool's.
extern const bool on_wine;
extern const char *const wine_launcher, *const wine_env, *const wine_prefixes;
extern const char *const emulator;
extern const bool emulated;

// ---- Files ------------------------------------------------------------------

// size pseudo-random bytes, the same for the same size.
std::string image_bytes(size_t size);
std::string even_bytes(const std::string &image);
std::string slurp(const fs::path &path);
// At most size bytes from the start of the file.
std::string slurp_head(const fs::path &path, size_t size);
void spit(const fs::path &path, const std::string &bytes);
// Every entry below dir: a file's bytes, a link's target, "<dir>" for a
// directory, "<other>" for the rest.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path &dir);

// A fresh directory for each run: run/ for the tool, scratch/ for the
// captured streams and logs.
class RunDirectory : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	fs::path root, dir, scratch;
};

// ---- A child process ----------------------------------------------------------

// piped: captured through a pipe, which no file-size limit cuts. The last
// three are Streams::file, opened as the shell's >>, <> and > open it.
enum Stream { captured, closed, dev_full, broken_pipe, piped, appended, rewritten, truncated };

// The standard streams a run starts with, and its limits on file sizes and
// on open descriptors (Linux's alone).
struct Streams {
	Stream in = captured, out = captured, err = captured;  // stdin "captured" is empty
	rlim_t file_size_limit = RLIM_INFINITY;
	const char *file = nullptr;  // in the run's directory
	rlim_t open_files_limit = RLIM_INFINITY;
};

inline bool to_file(Stream kind) { return kind == appended || kind == rewritten || kind == truncated; }

struct Launch {
	std::vector<std::string> argv;
	std::vector<std::string> env;  // added to the test's own environment
	fs::path cwd;
	Streams streams;
	std::atomic<pid_t> *pid = nullptr;  // the child's, once it runs
	bool own_process_group = false;     // the child leads a process group of its own
};

struct Result {
	std::string out, err;
	long long status = -1;  // exit status, or -1 after a signal
};

// Runs it to its end; scratch holds the captured streams.
Result run(const Launch &r, const fs::path &scratch);
bool have_command(const char *command);

// ---- The build under test -------------------------------------------------------

// A fault strace injects into the nth call of a system call on one file
// (strace -P), so that no call of the loader or a sanitizer's runtime counts;
// or into every call of it, as a sandbox that denies the call does.
struct Injection {
	const char *syscall = nullptr;  // nullptr: none
	const char *file = nullptr;     // in the run's directory, or "stdout"; nullptr: every call
	int nth = 0;                    // with a file; 0: every call on it
	const char *fault = nullptr;    // "error=EIO", "retval=0", ...
	// A second fault on the same file, as strace's inject= takes it:
	// "fstat,newfstatat:error=EIO:when=1".
	const char *also = nullptr;
};

// What the launcher does on the Windows side.
struct Windows {
	const char *command_line = nullptr;  // the whole line, exactly; nullptr: made from args
	const char *hold = nullptr;          // another process holds a file open meanwhile
	bool shared_streams = false;         // standard error is standard output's handle
	// Started by cmd.exe /c, as a console user starts it: the streams on
	// files become cmd's own redirections, which cmd opens itself.
	bool cmd = false;
	// Typed at cmd.exe's prompt: cmd reads the lines of standard input as
	// commands, its echo off, and the tool is on its PATH; command_line is
	// not used.
	bool typed = false;
	const char *locale = nullptr;  // the Unix locale Wine takes its code pages from
	// In a console window of its own, as Explorer starts a drop, on this X
	// display: the launcher reads the window, and presses a key where it
	// asks for one (launch-win32.cc).
	const char *own_console_on = nullptr;
	// That console its own, but the launcher's standard handles its
	// streams: standard input is a file.
	bool own_console_handed = false;
};

// The binary and the words in front of it.
struct Build {
	std::string binary = ZELMOAR_BINARY, launcher = wine_launcher;
	std::string wine_prefix = std::string(wine_prefixes) + "/user";
	std::vector<std::string> prefix;
};

// The build under test under strace, with these words.
Build under_strace(const std::vector<std::string> &words);

// ZELMOAR_MEMCHECK=1: only the cases marked for it run, each under
// valgrind, whose log must stay empty.
bool memcheck_run();

// As an unprivileged user where asked, under strace where a fault is to be
// injected, under valgrind in the memcheck run. root holds run/ and scratch.
void choose_build(bool unprivileged, const Injection &injection, const fs::path &root, const fs::path &scratch,
                  Build *b);

// A Unix path as Wine's drive Z: shows it.
std::string on_z(const fs::path &path);

// Windows' rule for a command line: blanks separate, quotes enclose.
std::string windows_command_line(const std::vector<std::string> &args);

// One run of the tool: where, on what, and how it is started.
struct ToolRun {
	fs::path dir, scratch;  // where it runs; where its captured streams and logs go
	std::vector<std::string> args = {};
	Streams streams = {};
	Windows windows = {};
	Build build = {};
	std::atomic<pid_t> *pid = nullptr;  // the child's, once it runs
};

// A Wine prefix of one test's own, for this build: a copy of the user's
// prefix whose DLLs are hard links, or where there is none one made anew
// (with display as its desktop's, where one is given). Its wineserver, and
// what it runs, end with the value, and the prefix is removed. Tests that
// change a prefix (its drives, its desktop) each use their own, as the
// builds under test run at once.
struct OwnWinePrefix {
	std::string path;
	explicit OwnWinePrefix(const std::string &purpose, const std::string &display = "");
	~OwnWinePrefix();
	OwnWinePrefix(const OwnWinePrefix &) = delete;
	OwnWinePrefix &operator=(const OwnWinePrefix &) = delete;
	bool made = false;
};

// Runs it to its end. On Wine the status is the whole 32-bit exit code, of
// which the Unix side sees only the low 8 bits; a run that Wine itself
// could not start (the launcher, or the program it starts) is started
// again, a few times at most, and fails the test if it never starts.
Result run_tool(const ToolRun &t);

// ---- What a run must show ---------------------------------------------------------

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

// What tells two texts apart, for a failure's first words: the first line
// of CR LF lines that differs, both shown (and where the message lines
// live, so that a changed one is changed everywhere), or a file's first
// byte apart and its length.
std::string first_line_apart(const std::string &what, const std::string &got, const std::string &expected);
// Where the message lines live, for a failure that a changed one causes.
extern const char *const where_message_lines_stand;
std::string first_byte_apart(const std::string &name, const std::string &got, const std::string &expected);

// Standard output (where it went to a file, that file's end is compared
// instead), standard error, the status, valgrind's log.
void compare_streams(const Expected &e, const Streams &s, const Result &result, const fs::path &scratch);

// The output holds what it should, and nothing else appeared, vanished or
// changed: the input least of all.
void compare_files(const Expected &e, const Streams &s, const fs::path &dir, const Snapshot &before, Snapshot after);

#endif
