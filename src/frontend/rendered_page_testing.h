// For the tests: the manual page as its users read it, rendered by mandoc
// for a terminal, bold and underline kept as overstrikes (a character, a
// backspace and the character again, or an underscore first) or dropped,
// and cut into lines and sections as they show.
#ifndef ZELMOAR_RENDERED_PAGE_TESTING_H
#define ZELMOAR_RENDERED_PAGE_TESTING_H

#include <stdio.h>

#include <string>
#include <vector>

// What command prints; "" where it fails.
inline std::string printed_by(const std::string &command)
{
	FILE *p = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): a fixed command on the build's own page
	if (!p)
		return "";
	std::string text;
	char buffer[4096];
	for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
		text.append(buffer, n);
	return pclose(p) == 0 ? text : "";
}

// mandoc's rendering of the page at path, overstrikes kept; "" where mandoc
// could not render it.
inline std::string rendered_page(const std::string &path)
{
	return printed_by("mandoc -T ascii '" + path + "' 2>/dev/null");
}

// groff's rendering, as man shows it on a terminal of 80 columns, without
// bold or underline; "" where groff could not render it.
inline std::string groff_page(const std::string &path)
{
	return printed_by("groff -mdoc -T ascii -P -cbou -r LL=78n '" + path + "' 2>/dev/null");
}

// The text as a file shows it: each overstruck character once.
inline std::string without_overstrikes(const std::string &styled)
{
	std::string plain;
	for (size_t i = 0; i < styled.size(); i++) {
		if (i + 1 < styled.size() && styled[i + 1] == '\b')
			continue;  // the first of an overstruck pair
		if (styled[i] != '\b')
			plain += styled[i];
	}
	return plain;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
		lines.push_back(text.substr(at, end - at));
	if (at < text.size())
		lines.push_back(text.substr(at));
	return lines;
}

// How far a plain line is indented.
inline size_t indent_of(const std::string &line)
{
	size_t n = line.find_first_not_of(' ');
	return n == std::string::npos ? line.size() : n;
}

// The lines under a heading as the page shows it: a section's name at the
// start of a line ("EXAMPLES"), a subsection's after three blanks ("Batch
// use"); up to the next heading of its level or above. plain holds the
// lines without overstrikes, and lines the ones cut out, in either form.
inline std::vector<std::string> section_lines(const std::vector<std::string> &plain,
                                              const std::vector<std::string> &lines, const std::string &heading,
                                              bool subsection = false)
{
	const size_t level = subsection ? 3 : 0;
	std::vector<std::string> body;
	bool inside = false;
	for (size_t i = 0; i < plain.size(); i++) {
		const std::string &line = plain[i];
		bool is_heading = !line.empty() && indent_of(line) <= 3 && (indent_of(line) == 0 || line[3] != ' ');
		if (inside && is_heading && indent_of(line) <= level)
			break;
		if (inside)
			body.push_back(lines[i]);
		inside = inside || (is_heading && indent_of(line) == level && line.substr(level) == heading);
	}
	return body;
}

#endif
