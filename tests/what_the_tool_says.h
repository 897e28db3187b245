// What the tool says, as the end-to-end tests expect it: its message lines,
// its failure locations and report, the codes the same fault gives on
// either platform, and what a run must show (an Expected) for the usual
// outcomes. Every test file reads the same words from here.
#ifndef ZELMOAR_TESTS_WHAT_THE_TOOL_SAYS_H
#define ZELMOAR_TESTS_WHAT_THE_TOOL_SAYS_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "harness.h"

// The codes that the same fault gives on either platform (Win32's as Wine
// gives them: a real Windows reports a broken pipe as ERROR_NO_DATA, 232).
#ifdef ZELMOAR_WINE
inline const unsigned stream_closed = 6;  // ERROR_INVALID_HANDLE
inline const unsigned disk_full = 112;    // ERROR_DISK_FULL
inline const unsigned pipe_broken = 233;  // ERROR_PIPE_NOT_CONNECTED
inline const unsigned not_seekable = 1;   // ERROR_INVALID_FUNCTION
#else
inline const unsigned stream_closed = EBADF;
inline const unsigned disk_full = ENOSPC;
inline const unsigned pipe_broken = EPIPE;
inline const unsigned not_seekable = ESPIPE;
#endif

// ---- What the tool says ----------------------------------------------------

// clang-format off
inline const std::string usage =
	"ZELMOAR " ZELMOAR_VERSION " - QVX firmware image converter, by the ZELMOAR developers\r\n"
	"\r\n"
	"ZELMOAR <filename.qvx>\r\n";
// clang-format on
inline const std::string warning = "Warning: file size too long. Proceed only first 1048576 bytes...\r\n";
inline const std::string qz7 = "QZ7 firmware, skip 512 zeroes byte\r\n";
inline const std::string all_done = "All done\r\n";

inline std::string cut(std::string line)
{
	if (line.size() > 255)
		line.resize(255);
	return line + "\r\n";
}
inline std::string error_open(const std::string &path) { return cut("Error open file: " + path); }
inline std::string reading(const std::string &path) { return cut("Reading " + path + "..."); }
inline std::string writing(const std::string &name) { return cut("Writing " + name + "..."); }
inline std::string error_create(const std::string &name) { return cut("Error create file " + name); }
inline std::string converted(const std::string &path, const std::string &name) { return reading(path) + writing(name); }

// Every message line the tool can print, without its line end, an argument
// as DIAGNOSTICS names it, the usage text by its first line. A new line
// goes here too: the page's DIAGNOSTICS must list exactly these.
inline std::string without_line_end(const std::string &line) { return line.substr(0, line.size() - 2); }
inline const std::vector<std::string> every_message_line = {
	usage.substr(0, usage.find("\r\n")),
	without_line_end(error_open("<path>")),
	without_line_end(warning),
	without_line_end(reading("<path>")),
	without_line_end(writing("<name>")),
	without_line_end(error_create("<name>")),
	without_line_end(qz7),
	without_line_end(all_done),
};
// The failure locations under the tool's own names, with values of their
// own, so that they check its table.
inline const unsigned at_error_open_line = 0x201, at_measure_input = 0x301, at_warning_line = 0x302,
		      at_read_image = 0x401, at_reading_line = 0x501, at_close_input = 0x601, at_writing_line = 0x801,
		      at_error_create_line = 0x901, at_firmware_line = 0xA01, at_write_even_bytes = 0xB01,
		      at_sync_output = 0xB02, at_sync_output_entry = 0xB03, at_close_output = 0xC01,
		      at_all_done_line = 0xD01;

inline std::string report(unsigned err, unsigned location)
{
	char line[64];
	(void)snprintf(line, sizeof line, "Runtime error %u at %08X TID=1.\r\n", err, location);
	return line;
}

// ---- What a run must show -------------------------------------------------

// path converted into name; output names the files where they differ from
// what the lines show (Windows shows backslashes and the OEM code page).
inline Expected done(const std::string &path = "fw.qvx", const std::string &name = "fw.bin", Output output = {})
{
	if (output.name.empty())
		output = {name, path};
	return {converted(path, name) + all_done, "", 0, output};
}
inline Expected done_qz7()
{
	return {converted("fw.qvx", "fw.bin") + qz7 + all_done, "", 0, {"fw.bin", "fw.qvx", 512}};
}
inline Expected done_capped()
{
	return {warning + converted("fw.qvx", "fw.bin") + all_done, "", 0, {"fw.bin", "fw.qvx", 1048576}};
}
// Converted into a device, which leaves no file.
inline Expected done_into_device() { return {converted("fw.qvx", "fw.bin") + all_done, "", 0}; }
inline Expected usage_shown() { return {usage, "", 1}; }
inline Expected refused_open(const std::string &shown) { return {error_open(shown), "", 2}; }
inline Expected refused_create(const std::string &path = "fw.qvx", const std::string &name = "fw.bin")
{
	return {converted(path, name) + error_create(name), "", 3};
}
// Ended without a line on standard output.
inline Expected silent(long long status) { return {"", "", status}; }
// A fatal failure: the report, and the error number as the status.
inline Expected fatal(const std::string &out, unsigned error, unsigned location, Output output = {})
{
	return {out, report(error, location), error, std::move(output)};
}
// fw.bin, holding the even bytes of fw.qvx, or only the first kept of them.
inline Output fw_bin(size_t kept = SIZE_MAX) { return {"fw.bin", "fw.qvx", SIZE_MAX, kept}; }
// stem.bin from stem.qvx, as the file system names them.
inline Output named(const std::string &stem) { return {stem + ".bin", stem + ".qvx"}; }

// The lines of a conversion of fw.qvx up to the output's creation.
inline const std::string fw_lines = converted("fw.qvx", "fw.bin");

#endif
