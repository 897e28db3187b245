// The manual page against the tool, by running it: every example display
// of EXAMPLES, every message line of DIAGNOSTICS, the statuses of EXIT
// STATUS and each row of the naming table. The page is the one this build
// configured (ZELMOAR_MANUAL_PAGE), its numbers and version filled in; no
// text of the tool's is copied here, so the page and the tool are compared
// with each other alone.

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

// ---- Reading the page ---------------------------------------------------------

using Lines = std::vector<std::string>;

Lines read_page()
{
	std::ifstream in(ZELMOAR_MANUAL_PAGE);
	Lines lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

bool starts(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The lines under a heading (".Sh NAME" or ".Ss NAME") up to the next
// heading of its level or above.
Lines section(const Lines &page, const std::string &heading)
{
	Lines body;
	bool inside = false;
	for (const std::string &line : page) {
		bool section_heading = starts(line, ".Sh "), heading_here = section_heading || starts(line, ".Ss ");
		if (inside && (section_heading || (starts(heading, ".Ss ") && heading_here)))
			break;
		if (inside)
			body.push_back(line);
		inside = inside || line == heading;
	}
	return body;
}

// Text as mdoc writes it, its escapes undone.
std::string unescaped(const std::string &text)
{
	static const std::pair<std::string, std::string> escapes[] = {
		{"\\e", "\\"}, {"\\&", ""}, {"\\(dq", "\""}, {"\\-", "-"}};
	std::string out;
	for (size_t i = 0; i < text.size();) {
		bool replaced = false;
		for (const auto &[from, to] : escapes)
			if (!replaced && text.compare(i, from.size(), from) == 0) {
				out += to;
				i += from.size();
				replaced = true;
			}
		if (!replaced)
			out += text[i++];
	}
	return out;
}

// The words of a macro line, a quoted one whole and without its quotes.
std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < line.size();) {
		if (line[i] == ' ') {
			i++;
		} else if (line[i] == '"') {
			size_t end = line.find('"', i + 1);
			out.push_back(unescaped(line.substr(i + 1, end - i - 1)));
			i = end == std::string::npos ? line.size() : end + 1;
		} else {
			size_t end = std::min(line.find(' ', i), line.size());
			out.push_back(unescaped(line.substr(i, end - i)));
			i = end;
		}
	}
	return out;
}

// ---- The examples -------------------------------------------------------------

// A display of commands and what they print, with the files it needs.
struct Session {
	size_t line;  // in EXAMPLES, for the report
	std::vector<std::pair<std::string, std::string>> images;  // name, size or "dir"
	std::vector<std::pair<std::string, std::string>> texts;   // name, its lines
	bool cmd;  // cmd.exe's prompt, not the shell's
	std::vector<std::string> commands;
	std::string expected;
};

const std::string shell_prompt = "$ ", cmd_prompt = "C:\\> ", more = "> ";

// The displays of EXAMPLES, as the comments before them set them up.
std::vector<Session> sessions(const Lines &examples)
{
	std::vector<Session> out;
	Session next = {};
	std::string text_name;
	for (size_t i = 0; i < examples.size(); i++) {
		const std::string &line = examples[i];
		if (starts(line, ".\\\" files: ")) {
			std::string list = line.substr(11) + "; ";
			for (size_t at = 0, end; (end = list.find("; ", at)) != std::string::npos; at = end + 2) {
				std::string entry = list.substr(at, end - at);
				size_t blank = entry.rfind(' ');
				next.images.push_back({entry.substr(0, blank), entry.substr(blank + 1)});
			}
		} else if (starts(line, ".\\\" file: ")) {
			text_name = line.substr(10);
		} else if (starts(line, ".Bd -literal")) {
			Lines display;
			while (++i < examples.size() && examples[i] != ".Ed")
				display.push_back(unescaped(examples[i]));
			if (!text_name.empty()) {
				std::string text;
				for (const std::string &l : display)
					text += l + "\n";
				next.texts.push_back({text_name, text});
				text_name.clear();
				continue;
			}
			if (display.empty() || !(starts(display[0], shell_prompt) || starts(display[0], cmd_prompt)))
				continue;
			next.line = i;
			next.cmd = starts(display[0], cmd_prompt);
			const std::string &prompt = next.cmd ? cmd_prompt : shell_prompt;
			for (const std::string &l : display) {
				if (starts(l, prompt))
					next.commands.push_back(l.substr(prompt.size()));
				else if (starts(l, more) && !next.commands.empty())
					next.commands.back() += "\n" + l.substr(more.size());
				else
					next.expected += l + "\n";
			}
			out.push_back(next);
			next = {};
		}
	}
	return out;
}

// What a terminal shows: the carriage returns before line feeds are not
// seen.
std::string as_shown(const std::string &text)
{
	return std::regex_replace(text, std::regex("\r\n"), "\n");
}

class Manual : public RunDirectory {
protected:
	// Where the session runs, with its files made.
	fs::path prepared(const Session &s)
	{
		fs::path here = dir / ("example-" + std::to_string(s.line));
		fs::create_directories(here);
		for (const auto &[name, size] : s.images) {
			fs::create_directories((here / name).parent_path());
			if (size == "dir")
				fs::create_directories(here / name);
			else
				spit(here / name, image_bytes(std::stoul(size)));
		}
		for (const auto &[name, text] : s.texts)
			spit(here / name, name.size() > 4 && name.substr(name.size() - 4) == ".bat"
			                      ? std::regex_replace(text, std::regex("\n"), "\r\n")
			                      : text);
		return here;
	}

	// A folder whose zelmoar is the build under test, for the front of PATH.
	std::string tool_folder()
	{
		fs::path bin = scratch / "bin", wrapper = bin / "zelmoar";
		fs::create_directories(bin);
		spit(wrapper, std::string("#!/bin/sh\nexec ") + emulator + " '" + ZELMOAR_BINARY + "' \"$@\"\n");
		fs::permissions(wrapper, fs::perms(0755));
		return bin.string();
	}

	// The session's commands in one shell, both streams in one pipe, as a
	// terminal shows them.
	std::string shell_output(const Session &s, const fs::path &here)
	{
		// The test's own PATH behind, without relative folders, which find's
		// -execdir refuses.
		std::string path = tool_folder();
		const char *inherited = getenv("PATH");
		std::stringstream folders(inherited ? inherited : "/usr/bin:/bin");
		for (std::string folder; std::getline(folders, folder, ':');)
			if (starts(folder, "/"))
				path += ":" + folder;
		std::string script = "exec 2>&1\n";
		for (const std::string &c : s.commands)
			script += c + "\n";
		Launch r;
		r.argv = {"sh", "-c", script};
		r.env = {"PATH=" + path, "LC_ALL=C"};
		r.cwd = here;
		r.streams = {.out = piped, .err = piped};
		return run(r, scratch).out;
	}

	// Each command through cmd.exe, which finds zelmoar.exe on PATH.
	std::string cmd_output(const Session &s, const fs::path &here)
	{
		std::string out;
		for (const std::string &c : s.commands) {
			Result result = run(launch(Build(), {}, c, {.cmd = true}, {}, here, scratch), scratch);
			out += result.out + result.err;
		}
		return out;
	}
};

TEST_F(Manual, EveryExamplePrintsWhatThePageShows)
{
	std::vector<Session> all = sessions(section(read_page(), ".Sh EXAMPLES"));
	// Markers that no longer parse would leave nothing to check.
	ASSERT_GE(all.size(), 8u) << "too few example displays found in " << ZELMOAR_MANUAL_PAGE;
	size_t ran = 0;
	for (const Session &s : all) {
		if (s.cmd != on_wine)
			continue;  // the shell's on Linux, cmd.exe's on Windows
		ran++;
		fs::path here = prepared(s);
		std::string shown = as_shown(s.cmd ? cmd_output(s, here) : shell_output(s, here));
		EXPECT_EQ(shown, s.expected) << "the display of EXAMPLES that runs " << s.commands.at(0) << ", in " << here;
	}
	EXPECT_GT(ran, 0u);
}

// ---- Message lines and exit statuses --------------------------------------------

// Runs that between them print every message line and end with every
// status.
struct Scenario {
	const char *what;
	std::vector<std::string> args;
	std::vector<std::pair<std::string, size_t>> images;
	const char *directory = nullptr;
	Streams streams = {};
	bool sparse_giant = false;  // fw.qvx grown to 4 GiB, over any cap
};
const Scenario scenarios[] = {
	{"no argument", {}, {}},
	{"a conversion", {"fw.qvx"}, {{"fw.qvx", 2048}}},
	{"a QZ7 image", {"fw.qvx"}, {{"fw.qvx", 1024}}},
	{"an image over the cap", {"fw.qvx"}, {{"fw.qvx", 100}}, nullptr, {}, true},
	{"a missing input", {"missing.qvx"}, {}},
	{"a directory named like the output", {"fw.qvx"}, {{"fw.qvx", 100}}, "fw.bin"},
	{"standard output full", {"fw.qvx"}, {{"fw.qvx", 100}}, nullptr, {.out = dev_full}},
};

struct Ran {
	const Scenario *scenario;
	Result result;
};

// A message line of DIAGNOSTICS as a pattern: its literal words, and
// anything for an argument (Ar).
struct MessageLine {
	std::string text;
	std::regex pattern;
	bool printed = false;
};

std::string regex_quoted(const std::string &text)
{
	return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::vector<MessageLine> message_lines(const Lines &diagnostics, std::string *usage_last_line)
{
	std::vector<MessageLine> out;
	for (const std::string &line : diagnostics) {
		if (out.size() == 1 && usage_last_line->empty() && starts(line, ".Li "))
			*usage_last_line = words(line).at(1);  // the usage item goes on with its last line
		if (!starts(line, ".It "))
			continue;
		std::string text, pattern;
		bool joined = true;  // no blank before the first word, nor after Ns
		std::vector<std::string> w = words(line);
		for (size_t i = 1; i < w.size(); i++) {
			if (w[i] == "Li")
				continue;
			if (w[i] == "Ns") {
				joined = true;
				continue;
			}
			std::string blank = joined ? "" : " ";
			joined = false;
			if (w[i] == "Ar" && i + 1 < w.size()) {
				text += blank + "<" + w[++i] + ">";
				pattern += blank + ".+";
			} else {
				text += blank + w[i];
				pattern += regex_quoted(blank + w[i]);
			}
		}
		out.push_back({text, std::regex(pattern)});
	}
	return out;
}

// The report's form, from its example under DIAGNOSTICS (the .Dl line):
// any number for its number, any eight hexadecimal digits for its location,
// and the line end of every line.
std::regex report_form(const Lines &fatal)
{
	std::vector<std::string> parts;
	for (const std::string &line : fatal)
		if (starts(line, ".Dl ") && parts.empty())
			for (const std::string &w : words(line.substr(4)))
				parts.push_back(std::regex_match(w, std::regex("[0-9]+"))          ? "[0-9]+"
				                : std::regex_match(w, std::regex("[0-9A-F]{8}")) ? "[0-9A-F]{8}"
				                                                                  : regex_quoted(w));
	EXPECT_FALSE(parts.empty()) << "no example of the report";
	std::string pattern;
	for (const std::string &part : parts)
		pattern.append(pattern.empty() ? "" : " ").append(part);
	return std::regex(pattern.append("\r\n"));
}

class ManualRuns : public Manual {
protected:
	void SetUp() override
	{
		Manual::SetUp();
		for (const Scenario &s : scenarios) {
			fs::path here = dir / s.what;
			fs::create_directories(here);
			for (const auto &[name, size] : s.images)
				spit(here / name, image_bytes(size));
			if (s.directory)
				fs::create_directories(here / s.directory);
			if (s.sparse_giant)
				fs::resize_file(here / "fw.qvx", (uintmax_t)1 << 32);
			Result result =
				run(launch(Build(), s.args, windows_command_line(s.args), Windows(), s.streams, here, scratch), scratch);
			if (on_wine)
				result.status = windows_exit_code(result.status, scratch / "status");
			runs.push_back({&s, result});
		}
	}
	std::vector<Ran> runs;
};

TEST_F(ManualRuns, EveryMessageLineIsOneTheToolPrints)
{
	std::string usage_last_line;
	std::vector<MessageLine> page_lines = message_lines(section(read_page(), ".Ss Message lines"), &usage_last_line);
	ASSERT_GE(page_lines.size(), 8u) << "too few message lines found in " << ZELMOAR_MANUAL_PAGE;
	// The first is the usage text, which goes on with an empty line and
	// its last line.
	EXPECT_EQ(runs[0].result.out, page_lines[0].text + "\r\n\r\n" + usage_last_line + "\r\n");
	page_lines[0].printed = true;
	for (size_t r = 1; r < runs.size(); r++) {
		const std::string &out = runs[r].result.out;
		ASSERT_TRUE(out.empty() || out.substr(out.size() - 2) == "\r\n") << runs[r].scenario->what;
		for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
			std::string line = out.substr(at, end - at);
			size_t matches = 0;
			for (MessageLine &m : page_lines)
				if (std::regex_match(line, m.pattern)) {
					m.printed = true;
					matches++;
				}
			EXPECT_EQ(matches, 1u) << "\"" << line << "\", printed for " << runs[r].scenario->what
			                       << ", is not one message line of DIAGNOSTICS";
		}
	}
	for (const MessageLine &m : page_lines)
		EXPECT_TRUE(m.printed) << "\"" << m.text << "\" of DIAGNOSTICS was printed by no run";
}

TEST_F(ManualRuns, ExitStatusListsTheStatusesTheToolEndsWith)
{
	std::set<long long> listed, ended;
	size_t others = 0;
	for (const std::string &line : section(read_page(), ".Sh EXIT STATUS")) {
		if (!starts(line, ".It "))
			continue;
		std::string item = line.substr(4);
		if (item.find_first_not_of("0123456789") == std::string::npos)
			listed.insert(std::stoll(item));
		else
			others++;
	}
	std::regex report = report_form(section(read_page(), ".Ss Fatal input and output failures"));
	bool reported = false;
	for (const Ran &r : runs) {
		if (r.result.err.empty()) {
			ended.insert(r.result.status);
			continue;
		}
		EXPECT_TRUE(std::regex_match(r.result.err, report)) << r.result.err;
		EXPECT_NE(r.result.status, 0) << r.scenario->what;
		reported = true;
	}
	EXPECT_EQ(listed, ended) << "the statuses of EXIT STATUS are not the ones the tool ended with";
	EXPECT_TRUE(reported);
	EXPECT_EQ(others, 1u) << "one item for a fatal failure's error number";
}

// ---- The naming table ------------------------------------------------------------

TEST_F(Manual, EveryRowOfTheNamingTableGivesItsOutputName)
{
	size_t rows = 0;
	for (const std::string &line : section(read_page(), ".Ss Output name")) {
		std::vector<std::string> w = words(line);
		if (w.size() != 6 || w[0] != ".It" || w[1] != "Pa" || w[3] != "Ta")
			continue;
		const std::string &path = w[2], &name = w[5];
		SCOPED_TRACE(testing::Message() << path << " gives " << name);
		// Deep enough for a path that climbs.
		fs::path here = dir / ("row-" + std::to_string(++rows)) / "a" / "b";
		fs::create_directories(here);
		// Windows drops a name's trailing dot.
		std::string file = path;
		while (on_wine && file.back() == '.')
			file.pop_back();
		fs::path input = (here / file).lexically_normal();
		fs::create_directories(input.parent_path());
		const std::string image = image_bytes(64);
		spit(input, image);
		Result result = run(launch(Build(), {path}, windows_command_line({path}), Windows(), {}, here, scratch), scratch);
		if (on_wine)
			result.status = windows_exit_code(result.status, scratch / "status");
		EXPECT_EQ(result.status, 0) << result.out;
		EXPECT_TRUE(fs::exists(here / name) && slurp(here / name) == even_bytes(image)) << "no " << name;
	}
	EXPECT_GE(rows, 5u) << "too few rows found in the naming table";
}

}  // namespace
