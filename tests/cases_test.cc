// The table of end-to-end cases: each row a tree of files, a command line
// and the streams a run starts with, and what it must show; run against
// every build (the Linux binaries, one for another processor under its
// emulator, and zelmoar.exe under Wine), each row where its platform can
// produce it. Real faults wherever the OS gives them, strace's injection
// for the rest.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "what_the_tool_says.h"

namespace {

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

// A command line without an argument.
Tree no_argument() { return {{}}; }
// One argument, and no file but what setup makes.
Tree argument(const std::string &arg, Setup setup = {}) { return {{arg}, {}, std::move(setup)}; }
// The arguments, the files made for them, and what setup makes.
Tree arguments(std::vector<std::string> args, Files files, Setup setup = {})
{
	return {std::move(args), std::move(files), std::move(setup)};
}
// Files alone, for a Windows case whose command line is given whole.
Tree files_only(Files files, Setup setup = {}) { return {{}, std::move(files), std::move(setup)}; }
// fw.qvx of size bytes, and the argument fw.qvx.
Tree fw(size_t size, Setup setup = {}) { return {{"fw.qvx"}, {{"fw.qvx", size}}, std::move(setup)}; }
// The same with an fw.bin of bin_size bytes beside it, or of 7.
Tree fw_and_bin_of(size_t size, size_t bin_size, Setup setup = {})
{
	return {{"fw.qvx"}, {{"fw.qvx", size}, {"fw.bin", bin_size}}, std::move(setup)};
}
Tree fw_and_bin(size_t size, Setup setup = {}) { return fw_and_bin_of(size, 7, std::move(setup)); }
// One argument naming one file of size bytes.
Tree one_file(const std::string &path, size_t size) { return {{path}, {{path, size}}}; }

// Paths at the limits of 255 characters.
const std::string reading_line_of_256 = std::string(256 - std::string("Reading .qvx...").size(), 'a') + ".qvx";
const std::string reading_line_of_256_name = reading_line_of_256.substr(0, reading_line_of_256.size() - 3) + "bin";
const std::string first_dot_last = std::string(254, 'd') + ".";  // the output name is the path
// Windows drops a name's trailing dot, so there the file has none.
const std::string first_dot_last_file = on_wine ? std::string(254, 'd') : first_dot_last;
const std::string path_of_256 = std::string(252, 'l') + ".qvx";
// A name of 252 letters, whose full path is long wherever the run is.
const std::string long_name_qvx = std::string(248, 'n') + ".qvx";
const std::string long_name_bin = std::string(248, 'n') + ".bin";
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
// abc, 60 faces of four bytes each in UTF-8, then .qvx: "Error open file: "
// leaves room for abc, 58 faces and three bytes of the 59th, which goes
// whole.
const std::string face = "\xF0\x9F\x98\x80";
const std::string path_of_faces_line = "zelmoar abc" + repeated(face, 60) + ".qvx";
Expected refused_open_cut_before_a_face() { return {"Error open file: abc" + repeated(face, 58) + "\r\n", "", 2}; }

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

// priv/fw.qvx, its argument, in a folder that only root may search.
Tree unseen_input(const Setup &setup = {})
{
	return arguments({"priv/fw.qvx"}, {{"priv/fw.qvx", 100}},
	                 then(
				 set_mode("priv", 0700), setup ? setup : [](const fs::path &) {}));
}

// fw.qvx of size bytes converts to fw.bin.
Case converts(const char *title, size_t size, Options options = {}) { return {title, fw(size), done(), options}; }

// clang-format off
const Case cases[] = {
	// The command line.
	{"no argument", no_argument(), usage_shown(), {.memcheck = true}},
	{"empty argument", arguments({""}, {{"fw.qvx", 10}}), usage_shown()},
	{"second argument ignored", arguments({"fw.qvx", "other.qvx"}, {{"fw.qvx", 10}, {"other.qvx", 20}}), done()},
	// Every argument is a file name.
	{"an argument like an option names a file", argument("--help"), refused_open("--help")},
	{"a file named like an option converts", one_file("--version.qvx", 30), done("--version.qvx", "--version.bin")},
	{"/? names a file", no_argument(), refused_open("/?"), windows_line("zelmoar /?")},
	{"blanks in the path", one_file("my fw.qvx", 33), done("my fw.qvx", "my fw.bin")},
	{"name outside ASCII", one_file(cafe_file + ".qvx", 40), done(cafe + ".qvx", cafe + ".bin", named(cafe_file))},
	// A name's control bytes show as '?', so that it cannot fake a line:
	// here "All done" on a line of its own, while the run fails.
	{"a name that holds line ends", arguments({"x\r\nAll done\r\n.qvx"}, {{"x\r\nAll done\r\n.qvx", 100}}, make_dir("x\r\nAll done\r\n.bin")),
	 refused_create("x??All done??.qvx", "x??All done??.bin"), {.platforms = linux_only}},
	{"a name that holds a tab", one_file("a\tb.qvx", 30), done("a?b.qvx", "a?b.bin", named("a\tb")), {.platforms = linux_only}},
	{"a missing name that holds a delete", argument("\x7F" "fw.qvx"), refused_open("?fw.qvx")},
	// A failed usage text is not reported.
	{"usage with standard output closed", no_argument(), silent(1), {.streams = stdout_closed}},
	{"usage with standard output full", no_argument(), silent(1), {.streams = stdout_full}},
	// No look-alike stands in for a character: ā is not a, ｆ is not f.
	{"a character the code page lacks", arguments({"\xC4\x81.qvx"}, {{"a.qvx", 40}, {"a.bin", 7}}),
	 refused_open(a_macron + ".qvx")},
	{"full-width letters", arguments({fullwidth_fw_file + ".qvx"}, {{"fw.qvx", 40}, {"fw.bin", 7}}),
	 refused_open(fullwidth_fw + ".qvx")},
	{"a character the OEM code page has and the ANSI one lacks",
	 arguments({box_file + ".qvx"}, {{box_file + ".qvx", 40}, {"a+b.qvx", 30}, {"a+b.bin", 7}}),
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
	{"first dot counts", one_file("fw.tar.qvx", 64), done("fw.tar.qvx")},
	{"no dot gives bin", one_file("fw", 64), done("fw", "bin")},
	{"dot in a directory name", one_file("sub.d/fw.qvx", 64), done("sub.d/fw.qvx", "sub.bin")},
	// A forward slash separates folders on Windows too: fw.bin is the
	// existing output's own name.
	{"an existing output in a folder named with a slash", arguments({"sub/fw.qvx"}, {{"sub/fw.qvx", 64}, {"sub/fw.bin", 7}}),
	 done("sub/fw.qvx", "sub/fw.bin")},
	{"existing output is truncated", fw_and_bin_of(100, 5000), done()},
	{"lines of 256 characters are cut", one_file(reading_line_of_256, 300),
	 done(reading_line_of_256, reading_line_of_256_name)},
	{"output name cut inside bin", one_file(name_cut_in_bin_path, 40), done(name_cut_in_bin_path, name_cut_in_bin)},

	// The input cannot be opened.
	{"missing input", argument("missing.qvx"), refused_open("missing.qvx"), {.memcheck = true}},
	{"input is a directory", argument("dir.qvx", make_dir("dir.qvx")), refused_open("dir.qvx")},
	{"path over 255 characters", arguments({path_of_256}, {{path_of_256.substr(0, 200), 10}}), refused_open(path_of_256)},
	// Bytes on POSIX: a Cyrillic letter takes two.
	{"path of d/ and 127 Cyrillic letters, 256 bytes", one_file(cyrillic_256, 10), refused_open(cyrillic_256),
	 {.platforms = linux_only}},
	{"path over 255 characters beside what its cut name names",
	 arguments({path_of_256_beside_its_cut}, {{path_of_256_beside_its_cut, 100}, {its_cut, 50}}),
	 refused_open(path_of_256_beside_its_cut)},
	{"input is a broken symbolic link", argument("fw.qvx", symlink_to("nowhere.qvx", "fw.qvx")), refused_open("fw.qvx")},
	{"output directory missing", argument("fw"), refused_open("fw")},

	// The output cannot be created, or would be the input itself.
	{"directory named like the output", fw(10, make_dir("fw.bin")), refused_create(), {.memcheck = true}},
	{"input named like its output", one_file("fw.bin", 100), refused_create("fw.bin"), {.memcheck = true}},
	{"output is a symbolic link to the input", fw(100, symlink_to("fw.qvx", "fw.bin")), refused_create()},
	// An output name that is a link is written through, a dangling one
	// included; on Windows too, where a link is an entry of its own.
	{"output is a symbolic link to another file", fw(100, then(filled("target.bin", 300, 'x'), symlink_to("target.bin", "fw.bin"))),
	 done("fw.qvx", "fw.bin", {"target.bin", "fw.qvx"})},
	{"output is a dangling symbolic link into another folder", fw(100, then(make_dir("else"), symlink_to("else/new-name.bin", "fw.bin"))),
	 done("fw.qvx", "fw.bin", {"else/new-name.bin", "fw.qvx"})},
	{"an existing output of a 252-letter name", arguments({long_name_qvx}, {{long_name_qvx, 100}, {long_name_bin, 7}}),
	 done(long_name_qvx, long_name_bin)},
	{"output is a hard link to the input", fw(100, hard_link_to("fw.qvx", "fw.bin")), refused_create()},
	{"output reaches the input through ..", arguments({"sub.d/../sub.bin"}, {{"sub.bin", 100}}, make_dir("sub.d")),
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
	{"empty output beside an empty input", fw_and_bin_of(0, 0), done()},
	// Bytes that differ in one chunk differ, whatever the chunks after it.
	// Every byte of a chunk counts, not its last alone.
	{"an earlier output whose first byte differs", fw(2048, then(earlier_output("fw.qvx", "fw.bin"), copy_as("fw.bin", "fw.bin", byte_changed_at(0)))),
	 done()},
	{"an earlier output of 10000 bytes whose byte 5000 differs",
	 fw(20000, then(earlier_output("fw.qvx", "fw.bin"), copy_as("fw.bin", "fw.bin", byte_changed_at(5000)))), done()},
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
	{"empty input beside an output that holds bytes", fw_and_bin_of(0, 7), refused_create()},
	// A 1-byte image's output is its own first byte: a copy is its earlier
	// output, left as it is.
	{"1-byte input over its earlier output", fw(1, copy_as("fw.qvx", "fw.bin")), done()},
	{"empty input named like its output", one_file("fw.bin", 0), refused_create("fw.bin")},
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
	{"255 characters ending in the first dot", arguments({first_dot_last}, {{first_dot_last_file, 100}}),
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
	{"standard output appends to the input, named in over 255 characters", arguments({dots_then_fw}, {{"fw.qvx", 100}}),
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
	 arguments({dots_then_fw}, {{"fw.qvx", 100}}), silent(disk_full), {.streams = {.out = dev_full, .err = appended, .file = "fw.qvx"}}},
	// A stream whose file the system will not tell may be the input: an
	// identity call that fails, but for a closed descriptor, is taken so,
	// on statx and on its fallback.
	{"standard output appends to the input, which statx cannot tell", fw_and_bin(100), silent(2),
	 {.streams = {.out = appended, .file = "fw.qvx"}, .injection = {"statx", "fw.qvx", 1, "error=EIO"}}},
	{"standard output rewrites the input, which statx cannot tell", fw_and_bin(100), silent(2),
	 {.streams = {.out = rewritten, .file = "fw.qvx"}, .injection = {"statx", "fw.qvx", 1, "error=ESTALE"}}},
	{"standard output appends to the input, which neither statx nor fstat can tell", fw_and_bin(100), silent(2),
	 {.streams = {.out = appended, .file = "fw.qvx"},
	  .injection = {"statx", "fw.qvx", 0, "error=EPERM", "fstat,newfstatat:error=EIO:when=1"}}},
	{"standard output appends to another file, which statx cannot tell", fw(100, filled("log.txt", 10, 'x')), silent(2),
	 {.streams = {.out = appended, .file = "log.txt"}, .injection = {"statx", "log.txt", 1, "error=ENOMEM"}}},
	{"standard output closed, standard error appends to the input, which statx cannot tell", fw(100),
	 silent(stream_closed),
	 {.streams = {.out = closed, .err = appended, .file = "fw.qvx"}, .injection = {"statx", "fw.qvx", 1, "error=EACCES"}}},
	{"standard output closed, standard error appends to the input, which neither statx nor fstat can tell", fw(100),
	 silent(stream_closed),
	 {.streams = {.out = closed, .err = appended, .file = "fw.qvx"},
	  .injection = {"statx", "fw.qvx", 0, "error=ENOSYS", "fstat,newfstatat:error=EIO:when=1"}}},
	// A tracer or a sandbox may answer EBADF for an open stream: it is
	// closed only where the descriptor is, on statx and on its fallback.
	{"standard output appends to the input, which statx says is closed", fw_and_bin(100), silent(2),
	 {.streams = {.out = appended, .file = "fw.qvx"}, .injection = {"statx", "fw.qvx", 1, "error=EBADF"}}},
	{"standard output appends to the input, which statx lacks and fstat says is closed", fw_and_bin(100), silent(2),
	 {.streams = {.out = appended, .file = "fw.qvx"},
	  .injection = {"statx", "fw.qvx", 0, "error=ENOSYS", "fstat,newfstatat:error=EBADF:when=1"}}},
	{"standard error appends to the input, which statx says is closed", fw_and_bin(100), refused_open("fw.qvx"),
	 {.streams = {.err = appended, .file = "fw.qvx"}, .injection = {"statx", "fw.qvx", 1, "error=EBADF"}}},
	{"standard error appends to the input, which statx lacks and fstat says is closed", fw_and_bin(100),
	 refused_open("fw.qvx"),
	 {.streams = {.err = appended, .file = "fw.qvx"},
	  .injection = {"statx", "fw.qvx", 0, "error=ENOSYS", "fstat,newfstatat:error=EBADF:when=1"}}},
	// An input whose path cannot be looked at, in a folder the user may not
	// search, may be any file there: no line or report lands in a stream's
	// file on that file system, and one elsewhere gets them
	// (MountedRun.AnUnseenInputsLineLandsInALogElsewhere).
	{"standard output appends to an input that cannot be looked at", unseen_input(), silent(2),
	 {.streams = {.out = appended, .file = "priv/fw.qvx"}, .unprivileged = true, .platforms = linux_only}},
	{"standard output full, standard error appends to an input that cannot be looked at", unseen_input(),
	 silent(disk_full),
	 {.streams = {.out = dev_full, .err = appended, .file = "priv/fw.qvx"}, .unprivileged = true,
	  .platforms = linux_only}},
	{"standard output appends to a file beside a folder that cannot be searched", unseen_input(filled("log.txt", 10, 'x')),
	 silent(2), {.streams = {.out = appended, .file = "log.txt"}, .unprivileged = true, .platforms = linux_only}},
	{"standard output on a pipe, the input in a folder that cannot be searched", unseen_input(),
	 refused_open("priv/fw.qvx"), {.streams = {.out = piped}, .unprivileged = true, .platforms = linux_only}},
	{"no such input in a folder that may be searched, standard output appends to a file beside it",
	 argument("missing.qvx", filled("log.txt", 10, 'x')), refused_open("missing.qvx"),
	 {.streams = {.out = appended, .file = "log.txt"}, .unprivileged = true, .platforms = linux_only}},
	{"standard output appends to the output", fw_and_bin(100), refused_create(), stdout_to(appended, "fw.bin")},
	// An empty fw.bin, which the lines then fill from its start.
	{"standard output truncated the output", fw_and_bin_of(100, 0), refused_create(),
	 stdout_to(truncated, "fw.bin")},
	{"standard output rewrites the output", fw_and_bin_of(100, 0), refused_create(),
	 stdout_to(rewritten, "fw.bin")},
	{"standard error appends to the output", fw_and_bin(100), refused_create(), stderr_to("fw.bin")},
	{"standard input is the FIFO named like the output", fw(3000, make_fifo("fw.bin")), refused_create(),
	 stdin_from("fw.bin")},
	{"standard input is the output", fw_and_bin(100), refused_create(), stdin_from("fw.bin")},
	{"output is a link to standard output", fw(100, symlink_to("/dev/stdout", "fw.bin")), refused_create()},

	// Devices. Windows takes only a disk file: a reserved name reaches a
	// device in any folder.
	{"output name is a device", files_only({{"nul.old/fw.qvx", 30}}), refused_create("nul.old\\fw.qvx", "nul.bin"),
	 windows_line("zelmoar nul.old\\fw.qvx")},
	{"output is a link to a character device", fw(100, symlink_to("/dev/full", "fw.bin")), refused_create(),
	 {.platforms = windows_only}},
	{"output is /dev/full", fw(100, symlink_to("/dev/full", "fw.bin")), fatal(fw_lines, ENOSPC, at_write_even_bytes),
	 {.platforms = linux_only, .memcheck = true}},
	// Standard input elsewhere: /dev/null would be its file.
	{"output is a link to /dev/null", fw(100, symlink_to("/dev/null", "fw.bin")), done_into_device(),
	 {.streams = {.in = closed}, .platforms = linux_only}},
	{"input is a FIFO", argument("fw.qvx", make_fifo("fw.qvx")), fatal("", not_seekable, at_measure_input),
	 {.memcheck = true}},

	// Standard streams that fail.
	{"standard output closed", fw(100), fatal("", stream_closed, at_reading_line), {.streams = stdout_closed}},
	// Wine itself cannot start without them.
	{"all standard streams closed", fw(100), silent(stream_closed), {.streams = all_closed, .platforms = linux_only}},
	{"standard output closed, input missing", argument("missing.qvx"), fatal("", stream_closed, at_error_open_line),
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
	// Root may write a read-only file, so it converts one; so does Wine as
	// root, which keeps the read-only attribute as permission bits.
	{"read-only input, as root", fw(100, set_mode("fw.qvx", 0444)), done(), {.as_root = true}},
	{"read-only output", fw_and_bin(100, set_mode("fw.bin", 0444)), refused_create(), {.unprivileged = true}},
	{"unwritable directory", fw(100, set_mode("", 0555)), refused_create(), {.unprivileged = true}},
	converts("unprivileged run", 100, {.unprivileged = true, .memcheck = true}),
	// An earlier output that another user owns, writable for all: its time
	// is set to now on Linux, which needs write permission alone; Wine's
	// needs the owner, so the output is refused there, never left stale.
	{"an earlier output of another user, writable for all", fw(2048, then(earlier_output("fw.qvx", "fw.bin"), set_mode("fw.bin", 0666))),
	 done(), {.unprivileged = true, .platforms = linux_only}},
	{"an earlier output of another user, writable for all, under Wine", fw(2048, then(earlier_output("fw.qvx", "fw.bin"), set_mode("fw.bin", 0666))),
	 refused_create(), {.unprivileged = true, .platforms = windows_only}},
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
	// The refresh of what the file system caches fails: the file cannot be
	// told fresh, so neither is read.
	{"failed look at the input's file system", fw(2048), refused_open("fw.qvx"), inject("fstatfs", "fw.qvx", 1, "error=EIO")},
	{"failed look at an earlier output's file system", fw(2048, earlier_output("fw.qvx", "fw.bin")), refused_create(),
	 inject("fstatfs", "fw.bin", 1, "error=EIO")},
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
	// A write-back that fails is a write that failed: the bytes written so
	// far stay, and no All done.
	{"failed sync of the output", fw(2048), fatal(fw_lines, EIO, at_sync_output, fw_bin()),
	 inject("fdatasync", "fw.bin", 1, "error=EIO")},
	{"failed sync of an output kept as it was", fw(2048, earlier_output("fw.qvx", "fw.bin")),
	 fatal(fw_lines, EIO, at_sync_output, fw_bin()), inject("fdatasync", "fw.bin", 1, "error=EIO")},
	{"failed sync of a new output's folder", fw(2048), fatal(fw_lines, EIO, at_sync_output_entry, fw_bin()),
	 inject_everywhere("fsync", "error=EIO")},
	{"a sync the output cannot take by its nature", fw(2048), done(), inject("fdatasync", "fw.bin", 1, "error=EINVAL")},
	converts("a folder's sync its file system cannot take", 2048, inject_everywhere("fsync", "error=EINVAL")),
	{"an earlier output's folder is not synced: its entry was there", fw_and_bin(2048), done(),
	 inject_everywhere("fsync", "error=EIO")},
	// Its entry stays the file system's to write: the user may not open the
	// folder to sync it.
	{"a new output in a folder the user may write but not read", fw(2048, then(set_mode("fw.qvx", 0666), set_mode("", 0333))),
	 done(), {.unprivileged = true, .platforms = linux_only}},
	{"write that takes no byte", fw(100), fatal(fw_lines, 101, at_write_even_bytes, fw_bin(0)),
	 inject("write", "fw.bin", 1, "retval=0")},
	{"failed write of the output", fw(100), fatal(fw_lines, EIO, at_write_even_bytes, fw_bin(0)),
	 inject("write", "fw.bin", 1, "error=EIO")},
	{"write of the output refused, disk full", fw(100), fatal(fw_lines, ENOSPC, at_write_even_bytes, fw_bin(0)),
	 inject("write", "fw.bin", 1, "error=ENOSPC")},
	{"failed Writing line", fw(100), fatal(reading("fw.qvx"), EIO, at_writing_line),
	 inject("write", "stdout", 2, "error=EIO")},

	// Exact Windows command lines.
	{"quotes only where an argument would begin are skipped", files_only({{"fw.qvx", 30}}), done(), windows_line("zelmoar \"\" fw.qvx")},
	{"a lone trailing quote is no argument", files_only({{"fw.qvx", 30}}), usage_shown(), windows_line("zelmoar \"")},
	{"blanks only are no argument", files_only({{"fw.qvx", 30}}), usage_shown(), windows_line("zelmoar \t  ")},
	{"quotes inside an argument are dropped", files_only({{"fw.qvx", 30}, {"other.qvx", 30}}), done(),
	 windows_line("zelmoar fw\".q\"vx\tother.qvx")},
	{"quoted program and path with blanks", files_only({{"my fw.qvx", 30}}), done("my fw.qvx", "my fw.bin"),
	 windows_line("\"C:\\Program Files\\zelmoar.exe\"  \"my fw.qvx\"")},
	// A C runtime would read \" as a quote inside the argument.
	{"a backslash escapes nothing", files_only({{"x/fw.qvx", 30}}), done("x\\fw.qvx", "x\\fw.bin", named("x/fw")),
	 windows_line("zelmoar \"x\\\"fw.qvx")},
	{"dot in a directory name, Windows style", files_only({{"dir.old/fw.qvx", 30}}),
	 done("dir.old\\fw.qvx", "dir.bin", {"dir.bin", "dir.old/fw.qvx"}), windows_line("zelmoar dir.old\\fw.qvx")},
	{"a character the code page lacks, only in the tool's own name", files_only({{"fw.qvx", 30}}), done(),
	 windows_line("zelmo\xC4\x81r fw.qvx")},
	{"a parent directory leaves only the dot", files_only({{"fw.qvx", 30}}, make_dir("sub")),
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
	{"an argument that UTF-8 cannot carry exactly", files_only({{"\xEF\xBF\xBD.qvx", 40}, {"\xEF\xBF\xBD.bin", 7}}),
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
	// Standard input whose file the system will not tell may be the output:
	// an existing one is refused, on statx and on its fallback; a new one is
	// none.
	{"standard input reads the output, which statx cannot tell", fw_and_bin(100), refused_create(),
	 {.streams = {.in = rewritten, .file = "fw.bin"}, .injection = {"statx", "fw.bin", 1, "error=EIO"}}},
	{"standard input reads the output, which neither statx nor fstat can tell", fw_and_bin(100), refused_create(),
	 {.streams = {.in = rewritten, .file = "fw.bin"},
	  .injection = {"statx", "fw.bin", 0, "error=ENOSYS", "fstat,newfstatat:error=EIO:when=1"}}},
	{"standard input reads another file, which statx cannot tell, beside an output", fw_and_bin(100, filled("log.txt", 10, 'x')),
	 refused_create(), {.streams = {.in = rewritten, .file = "log.txt"}, .injection = {"statx", "log.txt", 1, "error=EIO"}}},
	{"standard input reads another file, which statx cannot tell, and no output yet", fw(100, filled("log.txt", 10, 'x')),
	 done(), {.streams = {.in = rewritten, .file = "log.txt"}, .injection = {"statx", "log.txt", 1, "error=EIO"}}},
	{"cmd: standard output full, standard error appends to the input", fw(100), silent(disk_full),
	 from_cmd({.out = dev_full, .err = appended, .file = "fw.qvx"})},

	// An 8.3 short name is an alias: FIRM~U3T.BIN is firmware-12837.bin, in
	// every prefix, which the short name of firmware.image.qvx gives.
	{"an existing output reached through another file's short name",
	 files_only({{"firmware.image.qvx", 2048}, {"firmware-12837.bin", 300}}), refused_create("FIRM~U3T.QVX", "FIRM~U3T.bin"),
	 windows_line("zelmoar FIRM~U3T.QVX")},
	{"a short name as the input, a new output", files_only({{"firmware.image.qvx", 2048}}),
	 done("FIRM~U3T.QVX", "FIRM~U3T.bin", {"FIRM~U3T.bin", "firmware.image.qvx"}), windows_line("zelmoar FIRM~U3T.QVX")},
	{"an existing output through its folder's short name", files_only({{"firmware images/fw.qvx", 30}, {"firmware images/fw.bin", 7}}),
	 done("FIRM~YNF\\fw.qvx", "FIRM~YNF\\fw.bin", named("firmware images/fw")), windows_line("zelmoar FIRM~YNF\\fw.qvx")},
	{"an existing output named in other case", files_only({{"fw.qvx", 30}, {"FW.BIN", 7}}),
	 done("fw.qvx", "fw.bin", {"FW.BIN", "fw.qvx"}), windows_line("zelmoar fw.qvx")},
	// In code page 932 a character may take two bytes, the second of 表
	// a backslash: a line is cut before a character that does not fit.
	{"a line cut in code page 932", files_only({}), refused_open_cut_932(),
	 {.platforms = windows_only, .windows = {.command_line = path_932_line.c_str(), .locale = "ja_JP.UTF-8"}}},
	{"a line cut in UTF-8 before a four-byte character", files_only({}), refused_open_cut_before_a_face(),
	 {.platforms = windows_only, .windows = {.command_line = path_of_faces_line.c_str(), .locale = "hi_IN.UTF-8"}}},
	// Windows drops the dots and blanks that end a name.
	{"a trailing dot is dropped: fw. opens fw", files_only({{"fw.", 30}, {"fw", 40}}), done("fw.", "fw.bin", {"fw.bin", "fw"}),
	 windows_line("zelmoar fw.")},
	{"a trailing blank is dropped", files_only({{"fw.qvx", 30}}), done("fw.qvx ", "fw.bin", fw_bin()), windows_line("zelmoar \"fw.qvx \"")},
	// chcp changes the console's code page, not the system's, in which the
	// argument is read: a letter that 437 has converts, shown as its byte
	// there, and one it lacks is refused.
	{"after chcp 65001, a letter of the system's code page", one_file(cafe_file + ".qvx", 40),
	 done(cafe + ".qvx", cafe + ".bin", named(cafe_file)),
	 {.platforms = windows_only, .windows = {.command_line = "chcp 65001 >nul & zelmoar caf\xC3\xA9.qvx", .cmd = true}}},
	{"after chcp 65001, a letter the system's code page lacks", files_only({{"\xC3\xB8.qvx", 40}, {"\xC3\xB8.bin", 7}}),
	 refused_open("?.qvx"),
	 {.platforms = windows_only, .windows = {.command_line = "chcp 65001 >nul & zelmoar \xC3\xB8.qvx", .cmd = true}}},

	// Closing standard output must not take the report with it: it lands
	// in the one handle.
	{"one handle for standard output and error", argument("fw.qvx", make_fifo("fw.qvx")),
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
#endif

}  // namespace
