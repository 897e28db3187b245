// End-to-end: the real zelmoar binary, one fresh directory per case, real
// faults wherever the OS gives them and strace's injection for the rest.
// What the tool says, the cases' types and helpers, the table of cases and
// the cases that need more than a row; run.h runs them. Built once for each
// build of the tool: the Linux binaries (with ZELMOAR_RUNNER, one for
// another processor under that emulator), and with ZELMOAR_WINE zelmoar.exe
// under Wine, started through a launcher that gives it an exact command
// line and hands on its whole 32-bit exit code.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "run.h"

namespace {

// The codes that the same fault gives on either platform (Win32's as Wine
// gives them: a real Windows reports a broken pipe as ERROR_NO_DATA, 232).
#ifdef ZELMOAR_WINE
const unsigned stream_closed = 6;  // ERROR_INVALID_HANDLE
const unsigned disk_full = 112;    // ERROR_DISK_FULL
const unsigned pipe_broken = 233;  // ERROR_PIPE_NOT_CONNECTED
const unsigned not_seekable = 1;   // ERROR_INVALID_FUNCTION
#else
const unsigned stream_closed = EBADF;
const unsigned disk_full = ENOSPC;
const unsigned pipe_broken = EPIPE;
const unsigned not_seekable = ESPIPE;
#endif

// ---- What the tool says ----------------------------------------------------

// clang-format off
const std::string usage =
	"ZELMOAR " ZELMOAR_VERSION " - QVX firmware image converter, by the ZELMOAR developers\r\n"
	"\r\n"
	"ZELMOAR <filename.qvx>\r\n";
// clang-format on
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
std::string converted(const std::string &path, const std::string &name) { return reading(path) + writing(name); }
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

// ---- The cases ------------------------------------------------------------

// Cases that only one platform can produce. strace's injection and a
// file-size limit are Linux's, and need no mark.
enum Platforms { both, linux_only, windows_only };

// What a case sets beyond the usual, each field by name.
struct Options {
	Streams streams = {};
	bool unprivileged = false;  // run as an unprivileged user
	bool as_root = false;       // shows what root may do: skipped unless the tests run as root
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
Tree at(const std::string &path, size_t size) { return {{path}, {{path, size}}}; }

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
// 256 characters that name fw.qvx.
const std::string dots_then_fw = repeated("./", 125) + "fw.qvx";
const std::string cyrillic_256 = "d/" + repeated("\xD0\xB4", 127);
const std::string name_cut_in_bin_path = std::string(252, 'q') + ".qz";
const std::string name_cut_in_bin = std::string(252, 'q') + ".bi";

// 80 表, a backslash and 44 表, then .qvx: 253 bytes in code page 932,
// where 表 is 0x95 0x5C. "Error open file: " leaves room for the folder,
// the backslash and 38 表, and the lead byte of the 39th.
std::string repeated_hyou(size_t times, bool in_932) { return repeated(in_932 ? "\x95\x5C" : "\xE8\xA1\xA8", times); }
const std::string path_932_line = "zelmoar " + repeated_hyou(80, false) + "\\" + repeated_hyou(44, false) + ".qvx";
Expected refused_open_cut_932()
{
	return {"Error open file: " + repeated_hyou(80, true) + "\\" + repeated_hyou(38, true) + "\r\n", "", 2};
}

const Streams stdout_closed = {.out = closed};
const Streams stdout_full = {.out = dev_full};
const Streams stdout_broken = {.out = broken_pipe};
const Streams all_closed = {.in = closed, .out = closed, .err = closed};
Streams limited(rlim_t bytes) { return {.file_size_limit = bytes}; }
// A file-size limit that standard output reaches with exactly these lines.
Streams limited_to(const std::string &lines) { return limited(lines.size()); }
// The standard streams through pipes, so that the limit cuts only the output.
Options only_output_limited(rlim_t bytes)
{
	return {.streams = {.out = piped, .err = piped, .file_size_limit = bytes}};
}
// A standard stream on a file of the run's directory, as the shell opens it.
Options stdout_to(Stream kind, const char *file) { return {.streams = {.out = kind, .file = file}}; }
Options stderr_to(const char *file) { return {.streams = {.err = appended, .file = file}}; }
Options stdin_from(const char *file) { return {.streams = {.in = rewritten, .file = file}}; }
Options inject(const char *syscall, const char *file, int nth, const char *fault)
{
	return {.injection = {syscall, file, nth, fault}};
}
// The fault in every call of syscall, as a sandbox that denies it gives.
Options inject_everywhere(const char *syscall, const char *fault)
{
	return {.injection = {syscall, nullptr, 0, fault}};
}
Options windows_line(const char *line) { return {.platforms = windows_only, .windows = {.command_line = line}}; }
Options windows_hold(const char *hold) { return {.platforms = windows_only, .windows = {.hold = hold}}; }
// Started through cmd.exe /c, the streams on files as its own redirections.
Options from_cmd(Streams streams) { return {.streams = streams, .platforms = windows_only, .windows = {.cmd = true}}; }

// A name typed at a console, and how the tool shows it: Linux passes the
// bytes through; Windows takes the command line in the OEM code page (437
// under the locale the tests pin), where é is byte 0x82.
const std::string cafe_file = "caf\xC3\xA9";
const std::string cafe = on_wine ? "caf\x82" : cafe_file;
// A box drawing character that code page 437 has (0xC9) and 1252 lacks.
const std::string box_file = "a\xE2\x95\x94\x62";  // \x62: b, where a letter would join the escape
const std::string box = on_wine ? "a\xC9\x62" : box_file;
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
void first_half_kept(std::string &bytes) { bytes.resize(bytes.size() / 2); }
std::function<void(std::string &)> byte_changed_at(size_t offset)
{
	return [=](std::string &bytes) { bytes.at(offset) ^= 1; };
}
// name holds size bytes of one value.
Setup filled(const char *name, size_t size, char byte)
{
	return [=](const fs::path &dir) { spit(dir / name, std::string(size, byte)); };
}
// to holds what converting from writes: an earlier run's output.
Setup earlier_output(const char *from, const char *to)
{
	return [=](const fs::path &dir) {
		std::string image = slurp(dir / from);
		if (image.size() == 1024)
			image.resize(512);
		spit(dir / to, even_bytes(image));
	};
}
// to holds from's first `head` bytes, then the rest of an earlier run's
// output: a chunk of each.
Setup image_then_earlier_output(const char *from, const char *to, size_t head)
{
	return [=](const fs::path &dir) {
		std::string image = slurp(dir / from);
		spit(dir / to, image.substr(0, head) + even_bytes(image).substr(head));
	};
}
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

// clang-format off
const Case cases[] = {
	// The command line.
	{"no argument", {{}}, usage_shown(), {.memcheck = true}},
	{"empty argument", {{""}, {{"fw.qvx", 10}}}, usage_shown()},
	{"second argument ignored", {{"fw.qvx", "other.qvx"}, {{"fw.qvx", 10}, {"other.qvx", 20}}}, done()},
	// Every argument is a file name.
	{"an argument like an option names a file", {{"--help"}}, refused_open("--help")},
	{"a file named like an option converts", at("--version.qvx", 30), done("--version.qvx", "--version.bin")},
	{"/? names a file", {{}}, refused_open("/?"), windows_line("zelmoar /?")},
	{"blanks in the path", at("my fw.qvx", 33), done("my fw.qvx", "my fw.bin")},
	{"name outside ASCII", at(cafe_file + ".qvx", 40), done(cafe + ".qvx", cafe + ".bin", named(cafe_file))},
	// A name's control bytes show as '?', so that it cannot fake a line:
	// here "All done" on a line of its own, while the run fails.
	{"a name that holds line ends", {{"x\r\nAll done\r\n.qvx"}, {{"x\r\nAll done\r\n.qvx", 100}}, make_dir("x\r\nAll done\r\n.bin")},
	 refused_create("x??All done??.qvx", "x??All done??.bin"), {.platforms = linux_only}},
	{"a name that holds a tab", at("a\tb.qvx", 30), done("a?b.qvx", "a?b.bin", named("a\tb")), {.platforms = linux_only}},
	{"a missing name that holds a delete", {{"\x7F" "fw.qvx"}}, refused_open("?fw.qvx")},
	// A failed usage text is not reported.
	{"usage with standard output closed", {{}}, silent(1), {.streams = stdout_closed}},
	{"usage with standard output full", {{}}, silent(1), {.streams = stdout_full}},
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
	// A length cut to 32 bits would read 1.
	{"4 GiB + 1 sparse file is capped", fw(100, grow("fw.qvx", (1ull << 32) + 1)), done_capped()},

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
	// A size can be stale, so a copy cut short or grown is the input too.
	{"output holds the input's bytes and one more", fw(2048, copy_as("fw.qvx", "fw.bin", one_byte_more)),
	 refused_create()},
	{"output holds the input's bytes but the last", fw(2048, copy_as("fw.qvx", "fw.bin", last_byte_dropped)),
	 refused_create()},
	// As long as this run's output, but the image's own bytes.
	{"output holds the input's first half", fw(100, copy_as("fw.qvx", "fw.bin", first_half_kept)), refused_create()},
	{"output is a copy of a capped input", fw(2000000, copy_as("fw.qvx", "fw.bin")),
	 {warning + fw_lines + error_create("fw.bin"), "", 3}},
	// Every byte read counts, past the first chunk, past the QZ7 rule's
	// 512 and up to the cap's last.
	{"output is a copy of the input, a byte changed past the first 64 KiB",
	 fw(100000, copy_as("fw.qvx", "fw.bin", byte_changed_at(70000))), done()},
	{"output is a copy of a QZ7 image, a byte changed in its second half",
	 fw(1024, copy_as("fw.qvx", "fw.bin", byte_changed_at(700))), done_qz7()},
	{"output is a copy of a capped input, its byte 1048575 changed",
	 fw(2000000, copy_as("fw.qvx", "fw.bin", byte_changed_at(1048575))), done_capped()},
	{"1-byte output beside a 1-byte input, another byte", fw(1, copy_as("fw.qvx", "fw.bin", last_byte_changed)),
	 done()},
	{"empty output beside an empty input", {{"fw.qvx"}, {{"fw.qvx", 0}, {"fw.bin", 0}}}, done()},
	// Bytes that differ in one chunk differ, whatever the chunks after it.
	{"output is a copy of the input, a byte changed in its second chunk, the third the same",
	 fw(100000, copy_as("fw.qvx", "fw.bin", byte_changed_at(10000))), done()},
	{"output holds the input's first 4096 bytes, then the rest of its earlier output",
	 fw(200000, image_then_earlier_output("fw.qvx", "fw.bin", 4096)), done()},
	// Every byte it shows is the image's: a copy cut short, or the input
	// through a view that shows a stale size, whatever the image holds.
	{"blank image beside a quarter of it", fw(2048, then(filled("fw.qvx", 2048, '\xFF'), filled("fw.bin", 512, '\xFF'))),
	 refused_create()},
	{"zeroed QZ7 image beside its first 512 bytes",
	 fw(1024, then(filled("fw.qvx", 1024, '\0'), filled("fw.bin", 512, '\0'))), refused_create()},
	{"empty input beside an output that holds bytes", {{"fw.qvx"}, {{"fw.qvx", 0}, {"fw.bin", 7}}}, refused_create()},
	// A 1-byte image's output is its own first byte: a copy is its earlier
	// output, left as it is.
	{"1-byte input over its earlier output", fw(1, copy_as("fw.qvx", "fw.bin")), done()},
	{"empty input named like its output", at("fw.bin", 0), refused_create("fw.bin")},
	// An image whose first half is its own even bytes converts again over
	// its earlier output, which is not a copy.
	{"blank image converted over its earlier output",
	 fw(2048, then(filled("fw.qvx", 2048, '\xFF'), earlier_output("fw.qvx", "fw.bin"))), done()},
	{"zeroed QZ7 image converted over its earlier output",
	 fw(1024, then(filled("fw.qvx", 1024, '\0'), earlier_output("fw.qvx", "fw.bin"))), done_qz7()},
	{"output is a copy of a blank image",
	 fw(2048, then(filled("fw.qvx", 2048, '\xFF'), copy_as("fw.qvx", "fw.bin"))), refused_create()},
	// What cannot be read back cannot be told from the input.
	{"output is an unreadable copy of the input",
	 fw_and_bin(2048, then(copy_as("fw.qvx", "fw.bin"), set_mode("fw.bin", 0200))), refused_create(),
	 {.unprivileged = true}},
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
	// The input did not open, and its line would still land in it. Wine
	// opens even a look at attributes for reading, which a write-only file
	// refuses; cmd's own redirection shows the same on Windows below.
	{"standard output appends to a write-only input", fw(100, set_mode("fw.qvx", 0200)), silent(2),
	 {.streams = {.out = appended, .file = "fw.qvx"}, .unprivileged = true, .platforms = linux_only}},
	{"standard output appends to the input, named in over 255 characters", {{dots_then_fw}, {{"fw.qvx", 100}}},
	 silent(2), stdout_to(appended, "fw.qvx")},
	// Nor does the report, which would land in the input.
	{"standard output closed, standard error appends to the input", fw(100), silent(stream_closed),
	 {.streams = {.out = closed, .err = appended, .file = "fw.qvx"}}},
	{"standard output full, standard error appends to the input", fw(100), silent(disk_full),
	 {.streams = {.out = dev_full, .err = appended, .file = "fw.qvx"}}},
	{"standard output full, standard error appends to a write-only input", fw(100, set_mode("fw.qvx", 0200)),
	 silent(disk_full),
	 {.streams = {.out = dev_full, .err = appended, .file = "fw.qvx"}, .unprivileged = true, .platforms = linux_only}},
	{"standard output full, standard error appends to the input, named in over 255 characters",
	 {{dots_then_fw}, {{"fw.qvx", 100}}}, silent(disk_full), {.streams = {.out = dev_full, .err = appended, .file = "fw.qvx"}}},
	{"standard output appends to the output", fw_and_bin(100), refused_create(), stdout_to(appended, "fw.bin")},
	// An empty fw.bin, which the lines then fill from its start.
	{"standard output truncated the output", {{"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 0}}}, refused_create(),
	 stdout_to(truncated, "fw.bin")},
	{"standard output rewrites the output", {{"fw.qvx"}, {{"fw.qvx", 100}, {"fw.bin", 0}}}, refused_create(),
	 stdout_to(rewritten, "fw.bin")},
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
	// Root may write a read-only file, so it converts one.
	{"read-only input, as root", fw(100, set_mode("fw.qvx", 0444)), done(), {.as_root = true, .platforms = linux_only}},
	{"read-only output", fw_and_bin(100, set_mode("fw.bin", 0444)), refused_create(), {.unprivileged = true}},
	{"unwritable directory", fw(100, set_mode("", 0555)), refused_create(), {.unprivileged = true}},
	converts("unprivileged run", 100, {.unprivileged = true, .memcheck = true}),
	// An output is opened for writing only, but one that cannot be read
	// back cannot be told from the input.
	{"write-only output", fw_and_bin(100, set_mode("fw.bin", 0200)), refused_create(), {.unprivileged = true}},

	// No descriptor left for the look, which reads the output back.
	{"output is a copy of the input, no descriptor left to read it back", fw(2048, copy_as("fw.qvx", "fw.bin")),
	 refused_create(), {.streams = {.open_files_limit = 4}, .platforms = linux_only}},

	// Faults injected by strace. The first output request fails: nothing
	// reached the file.
	{"short read", fw(2048), fatal("", 100, at_read_image), inject("read", "fw.qvx", 1, "retval=100")},
	{"read that delivers no byte", fw(2048), fatal("", 100, at_read_image), inject("read", "fw.qvx", 1, "retval=0")},
	{"failed read", fw(2048), fatal("", EIO, at_read_image), inject("read", "fw.qvx", 1, "error=EIO")},
	{"failed read of the output while comparing", fw(2048, copy_as("fw.qvx", "fw.bin")), refused_create(),
	 inject("read", "fw.bin", 1, "error=EIO")},
	{"failed read of a 1-byte output while comparing", fw(1, copy_as("fw.qvx", "fw.bin")), refused_create(),
	 inject("read", "fw.bin", 1, "error=EIO")},
	{"failed read at the end of a 1-byte output while comparing", fw(1, copy_as("fw.qvx", "fw.bin")),
	 refused_create(), inject("read", "fw.bin", 2, "error=EIO")},
	{"failed read of the output's end while comparing", fw(2048, earlier_output("fw.qvx", "fw.bin")),
	 refused_create(), inject("read", "fw.bin", 2, "error=EIO")},
	// A kernel before statx, a sandbox that denies it, a kernel that lacks
	// one of its flags: the identities come from fstat and stat.
	converts("no statx", 2048, inject("statx", "fw.qvx", 1, "error=ENOSYS")),
	converts("statx nowhere", 2048, inject_everywhere("statx", "error=ENOSYS")),
	converts("statx denied", 2048, inject_everywhere("statx", "error=EPERM")),
	converts("statx without the flags asked", 2048, inject_everywhere("statx", "error=EINVAL")),
	{"statx denied, over an earlier output", fw(2048, earlier_output("fw.qvx", "fw.bin")), done(),
	 inject_everywhere("statx", "error=EPERM")},
	{"statx denied, over a copy of the input", fw(2048, copy_as("fw.qvx", "fw.bin")), refused_create(),
	 inject_everywhere("statx", "error=EPERM")},
	// A failed truncation or time leaves the output as it was: a kept one
	// would look stale, an emptied one keep its tail.
	{"failed truncation of another image's output", fw(100, filled("fw.bin", 300, 'x')), refused_create(),
	 inject("ftruncate", "fw.bin", 1, "error=EIO")},
	{"failed time of an earlier output", fw(2048, earlier_output("fw.qvx", "fw.bin")), refused_create(),
	 inject("utimensat", "fw.bin", 1, "error=EIO")},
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
	// A copy of the input that cannot be read back cannot be told from it.
	{"copy of the input as the output, held open, shared for writing only", fw(30, copy_as("fw.qvx", "fw.bin")),
	 refused_create(), windows_hold("write:fw.bin")},

	// UTF-8 as the console's code page lacks only a lone surrogate, which
	// becomes U+FFFD, a character a file name can hold: that file is not
	// the one typed.
	{"an argument that UTF-8 cannot carry exactly", {{}, {{"\xEF\xBF\xBD.qvx", 40}, {"\xEF\xBF\xBD.bin", 7}}},
	 refused_open("\xEF\xBF\xBD.qvx"),
	 {.platforms = windows_only, .windows = {.command_line = "zelmoar \xEE\x80\x80.qvx", .locale = "hi_IN.UTF-8"}}},

	// Started by cmd.exe, as a console user starts it. cmd opens its
	// redirections without sharing writes, so the tool's own opening of
	// that file fails; standard output's file is then looked at by name.
	{"cmd: a conversion", fw(2048), done(), from_cmd({})},
	{"cmd: standard output appends to the input", fw_and_bin(100), silent(2), from_cmd({.out = appended, .file = "fw.qvx"})},
	{"cmd: standard output truncated the input", fw_and_bin(0), silent(2), from_cmd({.out = truncated, .file = "fw.qvx"})},
	{"cmd: standard error appends to the input", fw_and_bin(100), refused_open("fw.qvx"),
	 from_cmd({.err = appended, .file = "fw.qvx"})},
	{"cmd: standard output appends to the output", fw_and_bin(100), refused_create(),
	 from_cmd({.out = appended, .file = "fw.bin"})},
	{"cmd: standard input is the output", fw_and_bin(100), refused_create(), from_cmd({.in = rewritten, .file = "fw.bin"})},
	{"cmd: standard output full, standard error appends to the input", fw(100), silent(disk_full),
	 from_cmd({.out = dev_full, .err = appended, .file = "fw.qvx"})},

	// An 8.3 short name is an alias: FIRM~U3T.BIN is firmware-12837.bin, in
	// every prefix, which the short name of firmware.image.qvx gives.
	{"an existing output reached through another file's short name",
	 {{}, {{"firmware.image.qvx", 2048}, {"firmware-12837.bin", 300}}}, refused_create("FIRM~U3T.QVX", "FIRM~U3T.bin"),
	 windows_line("zelmoar FIRM~U3T.QVX")},
	{"a short name as the input, a new output", {{}, {{"firmware.image.qvx", 2048}}},
	 done("FIRM~U3T.QVX", "FIRM~U3T.bin", {"FIRM~U3T.bin", "firmware.image.qvx"}), windows_line("zelmoar FIRM~U3T.QVX")},
	{"an existing output through its folder's short name", {{}, {{"firmware images/fw.qvx", 30}, {"firmware images/fw.bin", 7}}},
	 done("FIRM~YNF\\fw.qvx", "FIRM~YNF\\fw.bin", named("firmware images/fw")), windows_line("zelmoar FIRM~YNF\\fw.qvx")},
	{"an existing output named in other case", {{}, {{"fw.qvx", 30}, {"FW.BIN", 7}}},
	 done("fw.qvx", "fw.bin", {"FW.BIN", "fw.qvx"}), windows_line("zelmoar fw.qvx")},
	// In code page 932 a character may take two bytes, the second of 表
	// a backslash: a line is cut before a character that does not fit.
	{"a line cut in code page 932", {{}, {}}, refused_open_cut_932(),
	 {.platforms = windows_only, .windows = {.command_line = path_932_line.c_str(), .locale = "ja_JP.UTF-8"}}},
	// Windows drops the dots and blanks that end a name.
	{"a trailing dot is dropped: fw. opens fw", {{}, {{"fw.", 30}, {"fw", 40}}}, done("fw.", "fw.bin", {"fw.bin", "fw"}),
	 windows_line("zelmoar fw.")},
	{"a trailing blank is dropped", fw_only(30), done("fw.qvx ", "fw.bin", fw_bin()), windows_line("zelmoar \"fw.qvx \"")},
	// chcp changes the console's code page, not the system's, in which the
	// argument is read: a letter that 437 has converts, shown as its byte
	// there, and one it lacks is refused.
	{"after chcp 65001, a letter of the system's code page", at(cafe_file + ".qvx", 40),
	 done(cafe + ".qvx", cafe + ".bin", named(cafe_file)),
	 {.platforms = windows_only, .windows = {.command_line = "chcp 65001 >nul & zelmoar caf\xC3\xA9.qvx", .cmd = true}}},
	{"after chcp 65001, a letter the system's code page lacks", {{}, {{"\xC3\xB8.qvx", 40}, {"\xC3\xB8.bin", 7}}},
	 refused_open("?.qvx"),
	 {.platforms = windows_only, .windows = {.command_line = "chcp 65001 >nul & zelmoar \xC3\xB8.qvx", .cmd = true}}},

	// Closing standard output must not take the report with it: it lands
	// in the one handle.
	{"one handle for standard output and error", {{"fw.qvx"}, {}, make_fifo("fw.qvx")},
	 {report(not_seekable, at_measure_input), "", not_seekable},
	 {.platforms = windows_only, .windows = {.shared_streams = true}}},
};
// clang-format on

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

// ---- The run of a case ------------------------------------------------------

class Zelmoar : public RunDirectory, public testing::WithParamInterface<Case> {};

// valgrind's log would take a closed standard stream's descriptor, and it
// does not run under strace or Wine.
bool valgrind_can_run(const Case &c)
{
	const Streams &s = c.options.streams;
	return !on_wine && !emulated && !c.options.injection.syscall && s.in != closed && s.out != closed &&
	       s.err != closed;
}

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

TEST_P(Zelmoar, Run)
{
	const Case &c = GetParam();
	const Options &o = c.options;
	if (memcheck_run() && !o.memcheck)
		GTEST_SKIP() << "not one of the runs under valgrind";
	if (memcheck_run()) {
		ASSERT_TRUE(valgrind_can_run(c)) << "marked for valgrind, which cannot run it";
	}
	if (o.as_root && geteuid() != 0)
		GTEST_SKIP() << "shows what root may do";
	if (o.unprivileged && geteuid() == 0 && !have_command("setpriv"))
		GTEST_SKIP() << "needs setpriv to drop root for a permission check";
	if (o.injection.syscall && !have_command("strace"))
		GTEST_SKIP() << "needs strace for fault injection";
	if (o.windows.locale && !fs::exists(fs::path(wine_prefixes) / "locales" / o.windows.locale))
		GTEST_SKIP() << "needs localedef and the locale " << o.windows.locale;

	make_tree(c, dir, o.unprivileged && geteuid() == 0);
	Build build;
	choose_build(o.unprivileged, o.injection, root, scratch, &build);
	if (HasFatalFailure())
		return;

	const Snapshot before = snapshot(dir);
	Result result = run_tool({.dir = dir,
	                          .scratch = scratch,
	                          .args = c.tree.args,
	                          .streams = o.streams,
	                          .windows = o.windows,
	                          .build = build});
	compare_streams(c.expected, o.streams, result, scratch);
	fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
	compare_files(c.expected, o.streams, dir, before, snapshot(dir));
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

// Converting again over its own earlier output writes nothing: the output
// already holds the even bytes. Its time becomes now, for make, except
// where its bytes are the image's own too (a blank or 1-byte image): the
// output may then be the input under another view, whose time must stay.
TEST_F(RunDirectory, ConvertingAgainOverItsOwnOutputWritesNothing)
{
	const bool traced = !on_wine && !emulated && have_command("strace");
	// clang-format off
	const struct {
		const char *what;
		std::string image;
		bool timed;
	} images[] = {
		{"a random image", image_bytes(2048), true},
		{"a blank image", std::string(2048, '\xFF'), false},
		{"a zeroed QZ7 image", std::string(1024, '\0'), false},
		{"a blank capped image", std::string(2000000, '\xFF'), false},
		{"a 1-byte image", image_bytes(1), false},
		{"a random QZ7 image", image_bytes(1024), true},
	};
	// clang-format on
	for (const auto &c : images) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what;
		fs::create_directories(here);
		spit(here / "fw.qvx", c.image);
		const std::string counted = c.image.substr(0, c.image.size() == 1024 ? 512 : 1048576),
				  even = even_bytes(counted);
		spit(here / "fw.bin", even);
		const fs::file_time_type old = fs::last_write_time(here / "fw.qvx") - std::chrono::hours(24);
		fs::last_write_time(here / "fw.qvx", old);
		fs::last_write_time(here / "fw.bin", old);
		Build b;
		const fs::path log = scratch / "strace.log";
		if (traced)
			b.prefix = {"strace", "-qq",
			            "-o",     log.string(),
			            "-P",     (here / "fw.bin").string(),
			            "-e",     "trace=write,pwrite64,writev,pwritev,ftruncate,truncate,fallocate"};

		Result result = run_tool({.dir = here, .scratch = scratch, .args = {"fw.qvx"}, .build = b});
		std::string lines = c.image.size() > 1048576 ? warning : "";
		lines.append(fw_lines).append(c.image.size() == 1024 ? qz7 : "").append(all_done);
		compare_streams({lines, "", 0}, {}, result, scratch);
		EXPECT_TRUE(slurp(here / "fw.bin") == even) << "fw.bin does not hold the even bytes";
		EXPECT_TRUE(slurp(here / "fw.qvx") == c.image) << "the input changed";
		if (traced) {
			EXPECT_EQ(slurp(log), "") << "fw.bin was written";
		}
		if (c.timed) {
			EXPECT_TRUE(fs::last_write_time(here / "fw.bin") > fs::last_write_time(here / "fw.qvx"))
				<< "fw.bin is not newer than its input";
		} else {
			EXPECT_TRUE(fs::last_write_time(here / "fw.bin") == old) << "fw.bin's time changed";
		}
		EXPECT_TRUE(fs::last_write_time(here / "fw.qvx") == old) << "the input's time changed";
	}
}

#ifdef ZELMOAR_WINE
// A launcher that Wine cannot start is tried again, then fails the test
// with a message that says so, never as a result of the tool.
ToolRun unstartable;
TEST_F(RunDirectory, ARunThatWineNeverStartsFailsWithAMessage)
{
	unstartable = {.dir = dir, .scratch = scratch, .args = {"fw.qvx"}};
	unstartable.build.launcher = (scratch / "no-such-launcher.exe").string();
	EXPECT_NONFATAL_FAILURE((void)run_tool(unstartable), "Wine did not start the run in 3 attempts");
}

// A batch file as a Windows user writes one: both streams into a log, the
// status read back from %ERRORLEVEL%, which cmd expands line by line.
TEST_F(RunDirectory, BatchFileLogsBothStreamsAndReadsTheErrorLevel)
{
	// clang-format off
	const struct {
		const char *path;
		size_t size;
		std::string log;
		const char *errorlevel;
	} runs[] = {
		{"fw.qvx", 2048, fw_lines + all_done, "0"},
		{"missing.qvx", 0, error_open("missing.qvx"), "2"},
	};
	// clang-format on
	for (const auto &c : runs) {
		fs::remove_all(dir);
		fs::create_directory(dir);
		if (c.size > 0)
			spit(dir / c.path, image_bytes(c.size));
		spit(dir / "convert.bat", "@echo off\r\nzelmoar %1 > log.txt 2>&1\r\necho %ERRORLEVEL%\r\n");
		const std::string line = std::string("convert.bat ") + c.path;
		SCOPED_TRACE(c.path);
		Result result = run_tool(
			{.dir = dir, .scratch = scratch, .windows = {.command_line = line.c_str(), .cmd = true}});
		// cmd /c ends with the batch file's last error level.
		compare_streams({std::string(c.errorlevel) + "\r\n", "", std::stoll(c.errorlevel)}, {}, result,
		                scratch);
		EXPECT_EQ(slurp(dir / "log.txt"), c.log);
		if (c.size > 0) {
			EXPECT_TRUE(slurp(dir / "fw.bin") == even_bytes(image_bytes(c.size)));
		}
	}
}

// zelmoar-drop.bat as Explorer starts it for files dropped on it, or sent
// to it: cmd /c with their full paths, from a folder of its own. Each runs
// inside its own folder by its bare name; the window then waits for a
// key, which standard input other than a console gives at once.
TEST_F(RunDirectory, DropTargetConvertsEachFileBesideItself)
{
	const std::string drop = "Z:" + (fs::path(ZELMOAR_BINARY).parent_path() / "zelmoar-drop.bat").string();
	const std::string wait = "Press any key to close this window.\r\n";
	// How a dropped file fares.
	enum Fate { converted, output_is_a_directory, input_is_a_directory };
	const std::string image = image_bytes(2048);
	// clang-format off
	const struct {
		const char *what;
		std::vector<std::pair<std::string, Fate>> files;  // dropped, in this order, under the run's directory
		std::string redirection;
		std::string lines;
		long long status;
	} drops[] = {
		{"a file in folders with a dot and a blank", {{"Users/john.doe/My Files/fw.qvx", converted}}, "",
		 fw_lines + all_done + wait, 0},
		{"two files, the second failing", {{"a/fw.qvx", converted}, {"b/fw.qvx", output_is_a_directory}}, "",
		 fw_lines + all_done + fw_lines + error_create("fw.bin") + wait, 3},
		{"two files, the first failing", {{"a/fw.qvx", output_is_a_directory}, {"b/fw.qvx", converted}}, "",
		 fw_lines + error_create("fw.bin") + fw_lines + all_done + wait, 3},
		{"two files failing, each its own way", {{"a/fw.qvx", output_is_a_directory}, {"b/fw.qvx", input_is_a_directory}},
		 "", fw_lines + error_create("fw.bin") + error_open("fw.qvx") + wait, 3},
		{"standard input from NUL", {{"Users/john.doe/My Files/fw.qvx", converted}}, " < NUL",
		 fw_lines + all_done + wait, 0},
		{"no file", {}, "", "Drop .qvx files on zelmoar-drop.bat to convert them.\r\n" + wait, 0},
	};
	// clang-format on
	for (const auto &c : drops) {
		SCOPED_TRACE(c.what);
		fs::remove_all(dir);
		fs::create_directories(dir / "elsewhere");
		std::string line = "\"\"" + drop + "\"";
		for (const auto &[file, fate] : c.files) {
			fs::create_directories((dir / file).parent_path());
			if (fate == input_is_a_directory)
				fs::create_directory(dir / file);
			else
				spit(dir / file, image);
			if (fate == output_is_a_directory)
				fs::create_directory((dir / file).parent_path() / "fw.bin");
			std::string windows = "Z:" + (dir / file).string();
			std::replace(windows.begin(), windows.end(), '/', '\\');
			line += " \"" + windows + "\"";
		}
		line += c.redirection + "\"";
		Build b;
		b.prefix = {"timeout", "-s", "KILL", "60"};  // a wait that never ends fails the row
		Result result = run_tool({.dir = dir / "elsewhere",
		                          .scratch = scratch,
		                          .windows = {.command_line = line.c_str(), .cmd = true},
		                          .build = b});
		compare_streams({c.lines, "", c.status}, {}, result, scratch);
		for (const auto &[file, fate] : c.files) {
			const fs::path output = (dir / file).parent_path() / "fw.bin";
			if (fate == converted) {
				EXPECT_TRUE(slurp(output) == even_bytes(image)) << output << " is not beside its input";
			} else {
				EXPECT_EQ(fs::exists(output), fate == output_is_a_directory) << output;
			}
		}
		EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "a file landed in the folder it started in";
	}
}

#endif

#ifndef ZELMOAR_WINE
// The memcheck run must run something: the typical conversion is one of
// its cases.
TEST(Memcheck, TheTypicalConversionRunsUnderValgrind)
{
	if (emulated)
		GTEST_SKIP() << "valgrind does not run a binary under an emulator";
	auto typical = std::find_if(std::begin(cases), std::end(cases),
	                            [](const Case &c) { return std::string(c.title) == "typical 2048 bytes"; });
	ASSERT_NE(typical, std::end(cases)) << "no case \"typical 2048 bytes\"";
	EXPECT_TRUE(typical->options.memcheck) << "not marked for valgrind";
	EXPECT_TRUE(valgrind_can_run(*typical)) << "marked for valgrind, which cannot run it";
}

// The build under test under strace, with these words.
Build under_strace(const std::vector<std::string> &words)
{
	Build b;
	b.prefix = {"strace"};
	b.prefix.insert(b.prefix.end(), words.begin(), words.end());
	return b;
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

	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .pid = &writer});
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
	Result result = convert_into_fifo(
		dir, scratch, image,
		[](int fd, const std::atomic<pid_t> &writer) {
			// Before any writer the FIFO polls as empty, not as ended.
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 30000) <= 0)
				return std::string();
			int capacity = fcntl(fd, F_GETPIPE_SZ), queued = 0;
			for (int waited = 0; waited < 30000 && ioctl(fd, FIONREAD, &queued) == 0 && queued < capacity;
		             waited++)
				usleep(1000);
			usleep(10000);  // the writer waits for room now
			kill(writer, SIGSTOP);
			kill(writer, SIGCONT);
			return read_fifo(fd);
		},
		&received);

	compare_streams(done_into_device(), {}, result, scratch);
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

	compare_streams(fatal(fw_lines, EPIPE, at_write_even_bytes), {}, result, scratch);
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
		detach_loops();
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
	// Whether device nodes under path cannot be opened.
	static bool mounted_nodev(const fs::path &path)
	{
		struct statvfs here;
		EXPECT_EQ(statvfs(path.c_str(), &here), 0);
		return (here.f_flag & ST_NODEV) != 0;
	}
	bool mounted_tmpfs(const fs::path &point)
	{
		return mounted("mount -t tmpfs -o size=8m tmpfs '" + point.string() + "'", point);
	}
	// A loop device on backing, detached when the case ends; "" where that
	// is not allowed or not installed. options go to losetup ("-o 4096").
	std::string attached_loop(const fs::path &backing, const std::string &options = "")
	{
		if (geteuid() != 0 || !have_command("losetup"))
			return "";
		std::string command = "losetup --show -f " + options + " '" + backing.string() + "' 2>/dev/null";
		FILE *p = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): no outside input
		if (!p)
			return "";
		char line[256] = "";
		bool read = fgets(line, sizeof line, p) != nullptr;
		if (pclose(p) != 0 || !read)
			return "";
		std::string device(line, strcspn(line, "\n"));
		loops.push_back(device);
		return device;
	}
	// The partitions that the table on device's first sector gives it, as
	// nodes devicepN; false where they cannot be added.
	bool partitions_added(const std::string &device)
	{
		if (!have_command("partx") || !quietly("partx -a '" + device + "'"))
			return false;
		partitioned.push_back(device);
		return true;
	}
	void detach_loops()
	{
		for (const std::string &device : partitioned)
			(void)quietly("partx -d '" + device + "'");
		partitioned.clear();
		for (const std::string &device : loops)
			(void)quietly("losetup -d '" + device + "'");
		loops.clear();
	}
	std::vector<fs::path> mounts;
	std::vector<std::string> loops, partitioned;
};

// One file under two identities: the run's input is image in one view,
// and its output a link to the same file in the other. The output holds
// the input's bytes, so the run refuses it and the input stays whole.
void expect_input_kept(const Result &result, const fs::path &scratch, const std::string &path, const fs::path &input,
                       const std::string &image)
{
	compare_streams(refused_create(path, path.substr(0, path.find('.')) + ".bin"), {}, result, scratch);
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
	expect_input_kept(run_tool({.dir = merged, .scratch = scratch, .args = {"fw.qvx"}}), scratch, "fw.qvx",
	                  merged / "fw.qvx", image);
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
	expect_input_kept(run_tool({.dir = dir, .scratch = scratch, .args = {"m/fw.qvx"}}), scratch, "m/fw.qvx",
	                  real / "fw.qvx", image);
}

// A FUSE mirror that keeps a file's attributes for a minute still shows
// its old size after the file was rewritten through the real directory
// with a new length. The tool asks the file system anew, before measuring
// the input and before reading an output back; and where a stale size
// still showed, every byte shown is the image's, which refuses the output.
// Each row: the argument, what r/fw.bin links to (from here, or from the
// root of the case where it begins with /), the file of r that the mirror
// saw before it changed, and what that file held then. Then r/fw.qvx holds
// the input, and the cached file its new bytes.
TEST_F(MountedRun, StaleSizeThroughAFuseMirror)
{
	if (!have_command("bindfs"))
		GTEST_SKIP() << "needs bindfs to mirror a directory";
	const std::string image = image_bytes(2048), even = even_bytes(image);
	// Firmware-like: a blank start, so that its first 4096 bytes are the
	// start of its even bytes too.
	const std::string padded = std::string(16384, '\xFF') + image_bytes(65536 - 16384);
	// clang-format off
	const struct {
		const char *what, *arg, *link, *cached;
		std::string before, input, after;  // after: the cached file's new bytes, where it is not fw.qvx
		const char *written;               // the file of r that must hold the even bytes; nullptr: refused
	} mirrors[] = {
		{"input through the mirror", "m/fw.qvx", "../r/fw.qvx", "fw.qvx", image_bytes(1000), image, "", nullptr},
		{"output through the mirror", "r/fw.qvx", "../m/fw.qvx", "fw.qvx", image_bytes(1000), image, "", nullptr},
		{"capped input through the mirror", "m/fw.qvx", "../r/fw.qvx", "fw.qvx", image_bytes(2000000),
		 image_bytes(3000000), "", nullptr},
		{"padded image, the output through a mirror that saw its first 4096 bytes", "r/fw.qvx", "../m/fw.qvx",
		 "fw.qvx", std::string(4096, '\xFF'), padded, "", nullptr},
		{"input through a mirror that saw it empty, the output the real input", "m/fw.qvx", "/r/fw.qvx", "fw.qvx",
		 "", image, "", nullptr},
		{"output through a mirror that saw the input empty", "r/fw.qvx", "../m/fw.qvx", "fw.qvx", "", image, "",
		 nullptr},
		{"input through the mirror into a new output", "m/fw.qvx", "", "fw.qvx", image_bytes(1000), image, "",
		 "fw.bin"},
		{"an earlier output through a mirror that saw it without its last bytes", "r/fw.qvx", "../m/old.bin",
		 "old.bin", even, image, even + "more", "old.bin"},
	};
	// clang-format on
	for (const auto &c : mirrors) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what, real = here / "r", mirror = here / "m";
		fs::create_directories(real);
		const bool input_cached = std::string(c.cached) == "fw.qvx";
		spit(real / "fw.qvx", input_cached ? c.before : c.input);
		if (!input_cached)
			spit(real / c.cached, c.before);
		if (c.link[0] == '/')
			fs::create_symlink(here.string() + c.link, real / "fw.bin");
		else if (c.link[0])
			fs::create_symlink(c.link, real / "fw.bin");
		if (!mounted("bindfs -o attr_timeout=60 '" + real.string() + "' '" + mirror.string() + "'", mirror))
			GTEST_SKIP() << "needs root and FUSE to mirror a directory";
		ASSERT_EQ(fs::file_size(mirror / c.cached), c.before.size());  // a look through the mirror
		spit(real / c.cached, input_cached ? c.input : c.after);
		ASSERT_EQ(fs::file_size(mirror / c.cached), c.before.size()) << "no stale size, the case shows nothing";

		Result result = run_tool({.dir = here, .scratch = scratch, .args = {c.arg}});
		const std::string path = c.arg, name = path.substr(0, path.find('.')) + ".bin";
		const std::string lines = (c.input.size() > 1048576 ? warning : "") + converted(path, name);
		compare_streams({lines + (c.written ? all_done : error_create(name)), "", c.written ? 0 : 3}, {},
		                result, scratch);
		EXPECT_TRUE(slurp(real / "fw.qvx") == c.input) << "the input changed";
		if (c.written) {
			EXPECT_TRUE(slurp(real / c.written) == even_bytes(c.input))
				<< c.written << " is not the even bytes";
		} else if (!input_cached) {
			EXPECT_TRUE(slurp(real / c.cached) == c.after) << c.cached << " changed";
		}
	}
}

// A FUSE mirror that keeps a file's bytes in the kernel's cache
// (kernel_cache) still shows them after the file was rewritten in place
// through the real directory, its size and time unchanged: cached bytes
// are forgotten before an output is read back, or an earlier output
// shown stale would be left with other bytes in it.
TEST_F(MountedRun, StaleBytesThroughAFuseMirror)
{
	const fs::path real = dir / "r", mirror = dir / "m";
	fs::create_directories(real);
	const std::string image = image_bytes(2048), even = even_bytes(image), other = image_bytes(1024);
	spit(dir / "fw.qvx", image);
	spit(real / "fw.bin", even);
	fs::create_symlink("m/fw.bin", dir / "fw.bin");
	if (!have_command("bindfs") ||
	    !mounted("bindfs -o kernel_cache,attr_timeout=60 '" + real.string() + "' '" + mirror.string() + "'",
	             mirror))
		GTEST_SKIP() << "needs root, FUSE and bindfs to mirror a directory";
	ASSERT_TRUE(slurp(mirror / "fw.bin") == even);  // now in the mirror's cache
	const fs::file_time_type time = fs::last_write_time(real / "fw.bin");
	spit(real / "fw.bin", other);
	fs::last_write_time(real / "fw.bin", time);
	ASSERT_TRUE(slurp(mirror / "fw.bin") == even) << "no stale bytes, the case shows nothing";

	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}});
	compare_streams(done(), {}, result, scratch);
	EXPECT_TRUE(slurp(real / "fw.bin") == even) << "fw.bin does not hold the even bytes";
}

// A FUSE mirror that keeps a file's bytes in the kernel's cache
// (kernel_cache) still shows the input's old bytes after it was rewritten
// in place through the real directory: they are forgotten before the input
// is read, so the image is what the file holds now. Else a link to the real
// input would show bytes that differ from the stale image and be emptied,
// and a new output would hold the old image's even bytes.
TEST_F(MountedRun, StaleInputThroughAFuseMirror)
{
	if (!have_command("bindfs"))
		GTEST_SKIP() << "needs bindfs to mirror a directory";
	const std::string old = image_bytes(2048), fresh = image_bytes(2049).substr(0, 2048);
	for (bool linked : {true, false}) {
		SCOPED_TRACE(linked ? "fw.bin a link to the real input" : "no fw.bin");
		const fs::path here = dir / (linked ? "linked" : "new"), real = here / "r", mirror = here / "m";
		fs::create_directories(real);
		spit(real / "fw.qvx", old);
		if (!mounted("bindfs -o kernel_cache '" + real.string() + "' '" + mirror.string() + "'", mirror))
			GTEST_SKIP() << "needs root and FUSE to mirror a directory";
		ASSERT_TRUE(slurp(mirror / "fw.qvx") == old);  // now in the mirror's cache
		{
			std::fstream in_place(real / "fw.qvx", std::ios::binary | std::ios::in | std::ios::out);
			in_place.write(fresh.data(), (std::streamsize)fresh.size());
			ASSERT_TRUE(in_place.good());
		}
		ASSERT_TRUE(slurp(mirror / "fw.qvx") == old) << "no stale bytes, the case shows nothing";
		if (linked)
			fs::create_symlink(real / "fw.qvx", real / "fw.bin");

		Result result = run_tool({.dir = mirror, .scratch = scratch, .args = {"fw.qvx"}});
		compare_streams(linked ? refused_create() : done(), {}, result, scratch);
		EXPECT_TRUE(slurp(real / "fw.qvx") == fresh) << "the input changed";
		if (!linked) {
			EXPECT_TRUE(slurp(real / "fw.bin") == even_bytes(fresh))
				<< "fw.bin is not the input's even bytes";
		}
	}
}

// A fresh FUSE mirror of a 1-byte input: its view is the input's own byte,
// which is also all the output holds, so it is left as it is, its time too.
TEST_F(MountedRun, OneByteInputThroughAFreshFuseMirrorIsLeftAsItIs)
{
	const fs::path real = dir / "r", mirror = dir / "m";
	fs::create_directories(real);
	const std::string image = image_bytes(1);
	spit(real / "fw.qvx", image);
	const fs::file_time_type time = fs::last_write_time(real / "fw.qvx") - std::chrono::hours(24);
	fs::last_write_time(real / "fw.qvx", time);
	fs::create_symlink("../m/fw.qvx", real / "fw.bin");
	if (!have_command("bindfs") || !mounted("bindfs '" + real.string() + "' '" + mirror.string() + "'", mirror))
		GTEST_SKIP() << "needs root, FUSE and bindfs to mirror a directory";

	Result result = run_tool({.dir = real, .scratch = scratch, .args = {"fw.qvx"}});
	compare_streams(done(), {}, result, scratch);
	EXPECT_TRUE(slurp(real / "fw.qvx") == image) << "the input changed";
	EXPECT_TRUE(fs::last_write_time(real / "fw.qvx") == time) << "the input's time changed";
}

// A view that lets a file be written but not read (bindfs -p a-r, as NFS
// with id mapping or sshfs as another user may): an output there that
// cannot be read back cannot be told from the input.
TEST_F(MountedRun, OutputThroughAViewThatDeniesReadingIsRefused)
{
	if (!have_command("setpriv"))
		GTEST_SKIP() << "needs setpriv to run as an unprivileged user";
	const fs::path real = dir / "r", mirror = dir / "m";
	fs::create_directories(real);
	const std::string image = image_bytes(2048);
	spit(real / "fw.qvx", image);
	fs::create_symlink("../m/fw.qvx", real / "fw.bin");
	const int uid = ZELMOAR_UNPRIVILEGED_UID;
	ASSERT_EQ(chown(real.c_str(), uid, uid), 0);
	ASSERT_EQ(chown((real / "fw.qvx").c_str(), uid, uid), 0);
	if (!have_command("bindfs") ||
	    !mounted("bindfs -p a-r -o allow_other '" + real.string() + "' '" + mirror.string() + "'", mirror))
		GTEST_SKIP() << "needs root, FUSE and bindfs to mirror a directory";
	Build b;
	choose_build(true, {}, root, scratch, &b);
	if (HasFatalFailure())
		return;

	Result result = run_tool({.dir = real, .scratch = scratch, .args = {"fw.qvx"}, .build = b});
	compare_streams(refused_create(), {}, result, scratch);
	EXPECT_TRUE(slurp(real / "fw.qvx") == image) << "the input changed";
}

// Two nodes of one block device: writing through either writes the one
// device, so the output is the input.
TEST_F(MountedRun, TwoNodesOfOneBlockDevice)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const fs::path backing = root / "disk.img";
	const std::string image = image_bytes(65536);
	spit(backing, image);
	const std::string device = attached_loop(backing);
	if (device.empty())
		GTEST_SKIP() << "needs root and losetup to attach a loop device";
	struct stat st;
	ASSERT_EQ(stat(device.c_str(), &st), 0);
	ASSERT_EQ(mknod((dir / "a.qvx").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
	ASSERT_EQ(mknod((dir / "a.bin").c_str(), S_IFBLK | 0600, st.st_rdev), 0);

	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"a.qvx"}});
	compare_streams(refused_create("a.qvx", "a.bin"), {}, result, scratch);
	detach_loops();
	EXPECT_TRUE(slurp(backing) == image) << "the device changed";
}

// A block device may be a disk that holds the input under any identity (a
// loop over it, a second loop over the same file, a partition), so it is
// never an output, and a stream on one counts as a stream on the input:
// no line or report overwrites a disk's first bytes.
TEST_F(MountedRun, BlockDevicesAreNeverWritten)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const std::string image = image_bytes(65536), other = image_bytes(8192);
	spit(dir / "fw.qvx", image);
	spit(root / "other.img", other);
	const std::string input_loop = attached_loop(dir / "fw.qvx"), second_loop = attached_loop(dir / "fw.qvx"),
			  other_loop = attached_loop(root / "other.img");
	if (input_loop.empty() || second_loop.empty() || other_loop.empty())
		GTEST_SKIP() << "needs root and losetup to attach loop devices";
	// clang-format off
	const struct {
		const char *what, *arg;
		std::vector<std::pair<std::string, std::string>> links;  // name, device
		Streams streams;
		Expected expected;
	} devices[] = {
		{"a loop over another file as the output", "fw.qvx", {{"fw.bin", other_loop}}, {}, refused_create()},
		{"a loop over the input as the output", "fw.qvx", {{"fw.bin", input_loop}}, {}, refused_create()},
		{"the input through one loop, the output through another over the same file", "in.qvx",
		 {{"in.qvx", input_loop}, {"in.bin", second_loop}}, {}, refused_create("in.qvx", "in.bin")},
		{"standard output on a loop over the input", "fw.qvx", {{"disk", input_loop}},
		 {.out = rewritten, .file = "disk"}, silent(2)},
		{"standard output on a loop over another file", "fw.qvx", {{"disk", other_loop}},
		 {.out = rewritten, .file = "disk"}, silent(2)},
		{"standard error on a loop over the input", "fw.qvx", {{"disk", input_loop}},
		 {.err = rewritten, .file = "disk"}, refused_open("fw.qvx")},
		{"standard error on a loop, standard output full", "fw.qvx", {{"disk", other_loop}},
		 {.out = dev_full, .err = rewritten, .file = "disk"}, silent(ENOSPC)},
	};
	// clang-format on
	for (const auto &c : devices) {
		SCOPED_TRACE(c.what);
		for (const auto &[name, device] : c.links)
			fs::create_symlink(device, dir / name);
		Result result = run_tool({.dir = dir, .scratch = scratch, .args = {c.arg}, .streams = c.streams});
		compare_streams(c.expected, c.streams, result, scratch);
		for (const std::string &disk : {input_loop, second_loop})
			EXPECT_TRUE(slurp(disk) == image) << disk << " changed";
		EXPECT_TRUE(slurp(other_loop) == other) << other_loop << " changed";
		for (const auto &link : c.links)
			fs::remove(dir / link.first);
	}
	detach_loops();
	EXPECT_TRUE(slurp(dir / "fw.qvx") == image) << "the input changed";
	EXPECT_TRUE(slurp(root / "other.img") == other) << "the other file changed";
}

// A loop device, or a partition of one, is its backing file too: that file
// is never the output, and a stream on it counts as a stream on the input.
// The kernel names the backing file's device and inode.
TEST_F(MountedRun, ALoopDevicesBackingFileIsTheInput)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	// A disk image of 1 MiB whose first sector holds a partition table: one
	// partition of 512 KiB from sector 1024.
	const fs::path disk = root / "disk.img", other = root / "other.img";
	std::string image = image_bytes(1048576);
	// Type 0x83, from sector 0x400, 0x400 sectors long.
	image.replace(0x1BE, 16, std::string("\0\0\0\0\x83\0\0\0\0\x04\0\0\0\x04\0\0", 16));
	image.replace(0x1CE, 48, std::string(48, '\0'));
	image.replace(0x1FE, 2, "\x55\xAA");
	spit(disk, image);
	const std::string other_image = image_bytes(8192);
	spit(other, other_image);
	const std::string offset_loop = attached_loop(disk, "-o 4096"), loop = attached_loop(disk),
			  other_loop = attached_loop(other);
	if (offset_loop.empty() || loop.empty() || other_loop.empty())
		GTEST_SKIP() << "needs root and losetup to attach loop devices";
	const std::string partition = partitions_added(loop) ? loop + "p1" : "";
	const std::string disk_path = disk.string();
	// clang-format off
	const struct {
		const char *what;
		std::string arg;
		bool linked;  // bin, its output, links to the disk image
		Streams streams;
		Expected expected;
	} runs[] = {
		{"a loop with an offset as the input, its backing file as the output", offset_loop, true, {},
		 refused_create(offset_loop, "bin")},
		{"a loop as the input, its backing file as the output", loop, true, {}, refused_create(loop, "bin")},
		{"a partition of a loop as the input, its backing file as the output", partition, true, {},
		 refused_create(partition, "bin")},
		{"standard output on its backing file", loop, false, {.out = rewritten, .file = disk_path.c_str()}, silent(2)},
		{"standard error on its backing file", loop, false, {.err = rewritten, .file = disk_path.c_str()},
		 refused_open(loop)},
		{"standard error on its backing file, standard output full", loop, false,
		 {.out = dev_full, .err = rewritten, .file = disk_path.c_str()}, silent(ENOSPC)},
		{"standard output on the backing file of a partition's loop", partition, false,
		 {.out = rewritten, .file = disk_path.c_str()}, silent(2)},
		{"a loop over another file as the input", other_loop, false, {}, done(other_loop, "bin", {})},
	};
	// clang-format on
	for (const auto &c : runs) {
		SCOPED_TRACE(c.what);
		if (c.arg.empty())
			continue;  // no partition: told below
		if (c.linked)
			fs::create_symlink(disk, dir / "bin");
		Result result = run_tool({.dir = dir, .scratch = scratch, .args = {c.arg}, .streams = c.streams});
		compare_streams(c.expected, c.streams, result, scratch);
		EXPECT_TRUE(slurp(disk) == image) << "the disk image changed";
		if (c.arg == other_loop) {
			EXPECT_TRUE(slurp(dir / "bin") == even_bytes(other_image)) << "bin is not the even bytes";
		}
		fs::remove(dir / "bin");
	}
	detach_loops();
	EXPECT_TRUE(slurp(disk) == image) << "the disk image changed";
	if (partition.empty())
		GTEST_SKIP() << "partx could not add the loop device's partition: its rows did not run";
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

	Result result = run_tool({.dir = mnt, .scratch = scratch, .args = {"fw.qvx"}});
	compare_streams(fatal(fw_lines, ENOSPC, at_write_even_bytes), {}, result, scratch);
	std::string output = slurp(mnt / "fw.bin");
	EXPECT_TRUE(output == even_bytes(image).substr(0, output.size())) << output.size() << " bytes, not a prefix";
	EXPECT_TRUE(slurp(mnt / "fw.qvx") == image) << "the input changed";
}

// An input on a file system mounted read-only is refused, for root too:
// it is opened for reading and writing, and no one may write there.
TEST_F(MountedRun, InputOnAReadOnlyFileSystemIsRefusedEvenForRoot)
{
	const fs::path mnt = dir / "m";
	if (!mounted_tmpfs(mnt))
		GTEST_SKIP() << "needs root to mount a tmpfs";
	const std::string image = image_bytes(2048);
	spit(mnt / "fw.qvx", image);
	ASSERT_TRUE(quietly("mount -o remount,ro '" + mnt.string() + "'"));
	Result result = run_tool({.dir = mnt, .scratch = scratch, .args = {"fw.qvx"}});
	compare_streams(refused_open("fw.qvx"), {}, result, scratch);
	EXPECT_TRUE(slurp(mnt / "fw.qvx") == image) << "the input is not readable as it was";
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

	const Streams to_out = {.out = appended, .file = "../a/out"};
	Result result = run_tool({.dir = b, .scratch = scratch, .args = {"fw.qvx"}, .streams = to_out});
	compare_streams(done(), to_out, result, scratch);
	EXPECT_EQ(slurp(a / "out"), fw_lines + all_done);
	EXPECT_TRUE(slurp(b / "fw.bin") == even_bytes(image));
	struct stat out, bin;
	ASSERT_EQ(stat((a / "out").c_str(), &out), 0);
	ASSERT_EQ(stat((b / "fw.bin").c_str(), &bin), 0);
	EXPECT_EQ(out.st_ino, bin.st_ino) << "the two inode numbers differ: the case shows nothing";
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Runs the tool on fw.qvx in dir under strace, which holds the nth opening
// that names fw.bin back for a second; once strace's log shows that opening
// (its flags hold `flag`), meanwhile() changes the tree. *held tells
// whether it was seen held back, without which a case shows nothing. A run
// that hangs is killed after a minute.
Result with_opening_held_back(const fs::path &dir, const fs::path &scratch, int nth, const char *flag,
                              const std::function<void()> &meanwhile, bool *held)
{
	const fs::path log = scratch / "strace.log";
	std::atomic<bool> seen = false;
	// A relative -P matches the calls that name the path, not only those on
	// its descriptors.
	Build b = under_strace({"--quiet=all", "-o", log.string(), "-P", "fw.bin", "-e",
	                        "inject=open,openat:delay_enter=1000000:when=" + std::to_string(nth)});
	b.prefix.insert(b.prefix.begin(), {"timeout", "-s", "KILL", "60"});
	std::thread changer([&] {
		for (int waited = 0; waited < 3000 && !seen; waited++) {
			std::stringstream lines(slurp(log));
			int openings = 0;
			for (std::string line; std::getline(lines, line) && openings < nth;)
				if (starts_with(line, "open") && ++openings == nth)
					seen = line.find(flag) != std::string::npos;
			usleep(10000);
		}
		meanwhile();
	});
	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .build = b});
	changer.join();
	*held = seen;
	return result;
}

class HeldBackRun : public RunDirectory {
protected:
	void SetUp() override
	{
		RunDirectory::SetUp();
		if (!have_command("strace"))
			GTEST_SKIP() << "needs strace to hold an opening back";
		if (emulated)
			GTEST_SKIP() << "strace would see the emulator's calls";
		spit(dir / "fw.qvx", image);
	}
	void expect_refused(const Result &result, bool held)
	{
		EXPECT_TRUE(held) << "the opening was not held back: the case shows nothing";
		compare_streams(refused_create(), {}, result, scratch);
		EXPECT_TRUE(slurp(dir / "fw.qvx") == image) << "the input changed";
	}
	const std::string image = image_bytes(2048);
};

// The output replaced by another file between its opening for writing and
// its reading back: what was read is not what would be truncated, so the
// output is refused. Here the file opened for writing is a copy of the
// input, standing for the input under a second identity.
TEST_F(HeldBackRun, OutputReplacedBetweenItsTwoOpeningsIsRefused)
{
	spit(dir / "fw.bin", image);
	spit(dir / "other", "another file");
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 2, "O_RDONLY", [&] { fs::rename(dir / "other", dir / "fw.bin"); }, &held);
	expect_refused(result, held);
	EXPECT_EQ(slurp(dir / "fw.bin"), "another file");
}

// Its name removed before the look opens it: the opening fails, and an
// output that cannot be read back is not truncated. A second name keeps
// the file to show that.
TEST_F(HeldBackRun, OutputRemovedBeforeItsLookIsRefused)
{
	spit(dir / "fw.bin", image);
	fs::create_hard_link(dir / "fw.bin", dir / "kept");
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 2, "O_RDONLY", [&] { fs::remove(dir / "fw.bin"); }, &held);
	expect_refused(result, held);
	EXPECT_TRUE(slurp(dir / "kept") == image) << "the output was written";
}

// A copy of the input put where no output was, while the run creates it:
// the exclusive creation fails, and the copy is read back and refused.
TEST_F(HeldBackRun, CopyOfTheInputPutWhileTheOutputIsCreatedIsRefused)
{
	spit(dir / "copy", image);
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 1, "O_EXCL", [&] { fs::rename(dir / "copy", dir / "fw.bin"); }, &held);
	expect_refused(result, held);
	EXPECT_TRUE(slurp(dir / "fw.bin") == image) << "the copy changed";
}

// A FIFO put in the output's place before its look opens it: the look does
// not wait for a writer, and what it opened is not the output.
TEST_F(HeldBackRun, FifoPutInTheOutputsPlaceBeforeItsLookIsRefused)
{
	spit(dir / "fw.bin", image);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 2, "O_RDONLY", [&] { fs::rename(dir / "fifo", dir / "fw.bin"); }, &held);
	expect_refused(result, held);
}

// A FIFO with a reader put in place of an existing output while the run
// opens it: not the file the run looked at, so its reader gets nothing.
TEST_F(HeldBackRun, FifoPutInTheOutputsPlaceWhileItOpensIsRefused)
{
	spit(dir / "fw.bin", "earlier");
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
	int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 1, "O_WRONLY", [&] { fs::rename(dir / "fifo", dir / "fw.bin"); }, &held);
	char byte;
	ssize_t got = read(reader, &byte, 1);
	close(reader);
	expect_refused(result, held);
	EXPECT_LE(got, 0) << "the FIFO's reader got bytes";
}

// On a local file system the input's cached bytes are its own: a run asks
// for the file system's kind once, and forgets nothing.
TEST_F(RunDirectory, ALocalInputCostsOneCallForTheFileSystemsKind)
{
	if (!have_command("strace"))
		GTEST_SKIP() << "needs strace to see the calls";
	if (emulated)
		GTEST_SKIP() << "strace would see the emulator's calls";
	spit(dir / "fw.qvx", image_bytes(2048));
	const fs::path log = scratch / "strace.log";
	Result result = run_tool({.dir = dir,
	                          .scratch = scratch,
	                          .args = {"fw.qvx"},
	                          .build = under_strace({"-qq", "-o", log.string(), "-P", (dir / "fw.qvx").string(),
	                                                 "-e", "trace=fstatfs,statfs,fadvise64"})});
	compare_streams(done(), {}, result, scratch);
	std::vector<std::string> calls;
	std::stringstream lines(slurp(log));
	for (std::string line; std::getline(lines, line);)
		calls.push_back(line.substr(0, line.find('(')));
	EXPECT_EQ(calls, std::vector<std::string>{"fstatfs"}) << slurp(log);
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
	Result result = run_tool({.dir = dir,
	                          .scratch = scratch,
	                          .args = {"fw.qvx"},
	                          .streams = stdout_full,
	                          .build = under_strace({"-qq", "-s", "64", "-o", (scratch / "strace.log").string(),
	                                                 "-e", "trace=close,write"})});
	compare_streams(fatal("", ENOSPC, at_reading_line), stdout_full, result, scratch);

	// Without strace's padding before the results.
	std::string log = std::regex_replace(slurp(scratch / "strace.log"), std::regex("\\) +="), ") =");
	size_t failed = log.rfind("write(1, ");
	ASSERT_NE(failed, std::string::npos) << log;
	size_t next = log.find('\n', failed);
	ASSERT_NE(next, std::string::npos) << log;
	const std::string line = reading("fw.qvx"), line_report = report(ENOSPC, at_reading_line);
	EXPECT_EQ(log.substr(failed, next - failed), "write(1, \"Reading fw.qvx...\\r\\n\", " +
	                                                     std::to_string(line.size()) +
	                                                     ") = -1 ENOSPC (No space left on device)");
	EXPECT_EQ(log.substr(next + 1),
	          "close(0) = 0\n"
	          "close(1) = 0\n"
	          "write(2, \"Runtime error 28 at 00000501 TID=1.\\r\\n\", " +
	                  std::to_string(line_report.size()) + ") = " + std::to_string(line_report.size()) + "\n");
}
#endif

}  // namespace
