/* The floor: the fewest system calls a run of the converter can do, in the
 * same order: open, the seeks, one read, one write of the whole output, the
 * sync that makes it durable (fdatasync, and for a new output its folder's
 * fsync), the closes and the message lines. It trusts its input and checks
 * nothing beyond what keeps it from writing garbage. Built with DURABLE 0,
 * it leaves out the sync, and shows what durability costs. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* The cap, IMAGE_CAPACITY, is the tool's: bench/run takes it from the code. */
#define DECIMAL(n) #n
#define IN_DECIMAL(n) DECIMAL(n)

static unsigned char bytes[IMAGE_CAPACITY];
static char name[256];

static void line(const char *head, const char *path, const char *tail)
{
	static char text[257];
	size_t n = 0;
	for (const char *p = head; *p && n < 255; p++)
		text[n++] = *p;
	for (const char *p = path; *p && n < 255; p++)
		text[n++] = *p;
	for (const char *p = tail; *p && n < 255; p++)
		text[n++] = *p;
	text[n++] = '\r';
	text[n++] = '\n';
	if (write(1, text, n) != (ssize_t)n)
		_exit(1);
}

/* In blocks that read only past what they write, which vectorise. */
static void gather(unsigned char *restrict to, const unsigned char *restrict from, int n)
{
	for (int i = 0; i < n; i++)
		to[i] = from[2 * i];
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return 1;
	const char *path = argv[1];
	int fd = open(path, O_RDWR);
	if (fd < 0)
		return 2;
	off_t here = lseek(fd, 0, SEEK_CUR);
	off_t end = lseek(fd, 0, SEEK_END);
	if (here < 0 || end < 0 || lseek(fd, here, SEEK_SET) < 0)
		return 1;
	int length = end > IMAGE_CAPACITY ? IMAGE_CAPACITY : (int)end;
	if (end > IMAGE_CAPACITY)
		line("Warning: file size too long. Proceed only first ", IN_DECIMAL(IMAGE_CAPACITY), " bytes...");
	if (length > 0 && read(fd, bytes, (size_t)length) != length)
		return 1;
	line("Reading ", path, "...");
	if (close(fd) < 0)
		return 1;

	const char *dot = strchr(path, '.');
	size_t kept = dot ? (size_t)(dot - path) + 1 : 0;
	if (kept > 252)
		return 1;
	memcpy(name, path, kept);
	memcpy(name + kept, "bin", 4);
	line("Writing ", name, "...");
#if DURABLE
	/* A new output's name must reach the disk too, so it must know
	 * whether it made the file: one try to make it, else truncate. */
	int created = 1;
	fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
	if (fd < 0) {
		created = 0;
		fd = open(name, O_WRONLY | O_TRUNC);
	}
#else
	fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
#endif
	if (fd < 0)
		return 3;
	if (length == 1024) {
		length = 512;
		line("QZ7 firmware, skip 512 zeroes byte", "", "");
	}
	int count = (length + 1) / 2;
	for (int k = 1, n = 1; k < count; k += n) {
		n = k < count - k ? k : count - k;
		gather(bytes + k, bytes + 2 * k, n);
	}
	if (count > 0 && write(fd, bytes, (size_t)count) != count)
		return 1;
#if DURABLE
	if (fdatasync(fd) < 0)
		return 1;
	if (created) {
		int folder = open(".", O_RDONLY | O_DIRECTORY);
		if (folder < 0 || fsync(folder) < 0 || close(folder) < 0)
			return 1;
	}
#endif
	if (close(fd) < 0)
		return 1;
	line("All done", "", "");
	return 0;
}
