/*
 * Walks paths as plain text, in strings and buffers the caller owns, and keeps no state between
 * calls. exact_form first writes a root chosen by how the path begins, then adds the remaining
 * components one at a time through put, which keeps the result terminated and within its size. The
 * other public functions only read their argument and report on it.
 */
#include "drop/dropped_name.h"

static bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

static bool is_drive(const wchar_t *p)
{
	return ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':';
}

static bool starts_with(const wchar_t *text, const wchar_t *start)
{
	// A text shorter than start fails at its own terminator, so nothing past its end is read.
	while (*start != L'\0')
		if (*text++ != *start++)
			return false;
	return true;
}

bool is_full_path(const wchar_t *name)
{
	return (is_drive(name) && is_separator(name[2])) || (is_separator(name[0]) && is_separator(name[1]));
}

// Appends text to exact at *n, within size; false where it does not fit.
static bool put(wchar_t *exact, size_t size, size_t *n, const wchar_t *text, size_t length)
{
	// The ">=" keeps room for the terminator: with size 8 and *n at 4, three characters fit and
	// four do not. A refused piece leaves exact and *n unchanged.
	if (*n + length >= size)
		return false;
	for (size_t i = 0; i < length; i++)
		exact[(*n)++] = text[i];
	exact[*n] = L'\0';
	return true;
}

static size_t length_of(const wchar_t *text)
{
	size_t n = 0;
	while (text[n] != L'\0')
		n++;
	return n;
}

// The end of the component that starts at p.
static const wchar_t *component_end(const wchar_t *p)
{
	while (*p != L'\0' && !is_separator(*p))
		p++;
	return p;
}

bool exact_form(const wchar_t *full, wchar_t *exact, size_t size)
{
	size_t n = 0;
	// Must come before the share branch, which would take the "?" for a server's name.
	if (starts_with(full, L"\\\\?\\"))
		return put(exact, size, &n, full, length_of(full));
	// The root, which ".." never leaves: a drive, a share's server and
	// name, or the first component of the \\.\ namespace.
	const wchar_t *rest;
	bool rooted;
	if (is_drive(full) && is_separator(full[2])) {
		rooted = put(exact, size, &n, L"\\\\?\\", 4) && put(exact, size, &n, full, 2);
		rest = full + 3;
	} else if (is_separator(full[0]) && is_separator(full[1]) && full[2] == L'.' && is_separator(full[3])) {
		const wchar_t *end = component_end(full + 4);
		rooted = end != full + 4 && put(exact, size, &n, L"\\\\?\\", 4) &&
		         put(exact, size, &n, full + 4, (size_t)(end - (full + 4)));
		rest = end;
	} else if (is_separator(full[0]) && is_separator(full[1])) {
		const wchar_t *server = full + 2, *server_end = component_end(server);
		const wchar_t *share = *server_end != L'\0' ? server_end + 1 : server_end;
		const wchar_t *share_end = component_end(share);
		rooted = server_end != server && share_end != share && put(exact, size, &n, L"\\\\?\\UNC\\", 8) &&
		         put(exact, size, &n, server, (size_t)(share_end - server));
		// Server and share were copied in one piece, with the separator between them: \\srv/pub
		// becomes \\?\UNC\srv\pub here.
		for (size_t i = n - (size_t)(share_end - server); i < n; i++)
			if (exact[i] == L'/')
				exact[i] = L'\\';
		rest = share_end;
	} else {
		return false;
	}
	if (!rooted)
		return false;
	const size_t root = n;
	for (const wchar_t *p = rest; *p != L'\0';) {
		while (is_separator(*p))
			p++;
		const wchar_t *end = component_end(p);
		const size_t length = (size_t)(end - p);
		if (length == 2 && p[0] == L'.' && p[1] == L'.') {
			// Cuts the last component, then its "\", but nothing of the root. For C:\a\..\b.qvx
			// the root ends at 6 and "\a" brings n to 8; ".." takes it back to 6, and "\b.qvx"
			// follows.
			while (n > root && exact[n - 1] != L'\\')
				n--;
			if (n > root)
				n--;
			exact[n] = L'\0';
		} else if (length > 0 && !(length == 1 && p[0] == L'.')) {
			if (!put(exact, size, &n, L"\\", 1) || !put(exact, size, &n, p, length))
				return false;
		}
		p = end;
	}
	// A drive's root is "C:\", never "C:".
	if (n == root)
		return put(exact, size, &n, L"\\", 1);
	return true;
}

const wchar_t *bare_name_of(const wchar_t *path)
{
	const wchar_t *bare = path;
	for (const wchar_t *c = path; *c != L'\0'; c++)
		if (is_separator(*c))
			bare = c + 1;
	return bare;
}

static wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c; }

bool ends_in(const wchar_t *name, const wchar_t *ending)
{
	size_t n = length_of(name), e = length_of(ending);
	// Keeps the unsigned n - e below from wrapping round.
	if (n < e)
		return false;
	for (size_t i = 0; i < e; i++)
		if (lower(name[n - e + i]) != lower(ending[i]))
			return false;
	return true;
}

bool is_device_name(const wchar_t *bare)
{
	// The name before its extension, the blanks at its end not counted.
	size_t n = 0;
	// Stops at the first dot, not the last: "nul.tar.qvx" is tested as "nul", and "con .qvx" as
	// "con" once its blank is dropped.
	while (bare[n] != L'\0' && bare[n] != L'.')
		n++;
	while (n > 0 && bare[n - 1] == L' ')
		n--;
	// Zeroed, so that a three-letter name is terminated and name[3] can be read below.
	wchar_t name[5] = {};
	if (n < 3 || n > 4)
		return false;
	for (size_t i = 0; i < n; i++)
		name[i] = lower(bare[i]);
	static const wchar_t *const plain[] = {L"con", L"prn", L"aux", L"nul"};
	for (const wchar_t *device : plain)
		if (n == 3 && starts_with(name, device))
			return true;
	// COM and LPT with a digit, or a superscript one, two or three.
	const wchar_t last = name[3];
	const bool numbered = (last >= L'1' && last <= L'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
	return n == 4 && numbered && (starts_with(name, L"com") || starts_with(name, L"lpt"));
}
