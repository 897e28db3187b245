// platform.h for Linux: statx, fstatfs's file system kinds, the loop
// devices' ioctl and AT_EMPTY_PATH are Linux's own.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

const ErrorNumber error_name_too_long = ENAMETOOLONG;
const ErrorNumber error_inexact_argument = EILSEQ;
const ErrorNumber error_file_exists = EEXIST;

void platform_start(void)
{
	// A broken pipe and a file-size limit then fail the write with EPIPE
	// and EFBIG, which the run reports, instead of killing the process.
	// Cannot fail: both signals exist and may be ignored.
	(void)signal(SIGPIPE, SIG_IGN);
	(void)signal(SIGXFSZ, SIG_IGN);
}

const char *platform_input_path(int argc, char **argv, bool *exact)
{
	*exact = true;  // the bytes as given
	if (argc < 2 || argv[1][0] == '\0')
		return NULL;
	return argv[1];
}

size_t platform_whole_characters(const char *text, size_t length)
{
	(void)text;
	return length;
}

ErrorNumber platform_write_stdout(const char *text, size_t length)
{
	while (length > 0) {
		ssize_t n = write(STDOUT_FILENO, text, length);
		if (n < 0)
			return errno;
		if (n == 0)
			return EIO;
		text += n;
		length -= (size_t)n;
	}
	return 0;
}

void platform_write_stderr(const char *text, size_t length)
{
	ssize_t n = write(STDERR_FILENO, text, length);
	(void)n;
}

void platform_close_stdin_stdout(void)
{
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
}

void platform_exit(ErrorNumber status) { _exit((int)status); }

// ---- What the file system tells of a file ----------------------------------

static FileIdentity identity_of(mode_t mode, dev_t volume, ino_t number, dev_t device)
{
	static_assert(sizeof number <= sizeof FileIdentity().id, "a file number fits");
	FileIdentity identity = {};
	identity.kind = S_ISREG(mode)    ? kind_regular
	                : S_ISFIFO(mode) ? kind_fifo
	                : S_ISCHR(mode)  ? kind_character_device
	                : S_ISBLK(mode)  ? kind_block_device
	                                 : kind_other;
	identity.volume = volume;
	memcpy(identity.id, &number, sizeof number);
	if (S_ISCHR(mode) || S_ISBLK(mode))
		identity.device = device;
	return identity;
}

// statx(2) as the kernel lays it out: musl 1.2.3 has no wrapper for it.
struct KernelStatx {
	uint32_t mask, block_size;
	uint64_t attributes;
	uint32_t links, uid, gid;
	uint16_t mode, spare;
	uint64_t number, size, blocks, attributes_mask;
	// Accessed, born, changed, modified: 16 bytes each, none read here.
	unsigned char times[4][16];
	uint32_t device_major, device_minor, volume_major, volume_minor;
	uint64_t more[14];
};
static_assert(sizeof(KernelStatx) == 256, "the kernel's struct statx");

// The type, mode, number and size.
const unsigned statx_wanted = 0x1 | 0x2 | 0x100 | 0x200;

// AT_STATX_FORCE_SYNC: a FUSE or network file system asks for the
// attributes anew; a local one has them at no cost.
const int statx_force_sync = 0x2000;

// Stores the identity of the file at fd, or of path where fd is AT_FDCWD,
// or returns the error. From fstatat where statx is not there: before
// Linux 4.11 (ENOSYS), in a sandbox that denies calls it does not
// know (EPERM), or on a kernel that lacks one of its flags (EINVAL).
static ErrorNumber identify_at(int fd, const char *path, int flags, FileIdentity *identity)
{
	KernelStatx stx;
	if (syscall(SYS_statx, fd, path, flags, statx_wanted, &stx) == 0) {
		*identity = identity_of(stx.mode, makedev(stx.volume_major, stx.volume_minor), stx.number,
		                        makedev(stx.device_major, stx.device_minor));
		return 0;
	}
	if (errno != ENOSYS && errno != EPERM && errno != EINVAL)
		return errno;
	struct stat st;
	if (fstatat(fd, path, &st, flags & AT_EMPTY_PATH) < 0)
		return errno;
	*identity = identity_of(st.st_mode, st.st_dev, st.st_ino, st.st_rdev);
	return 0;
}

// Stores the identity of fd, its attributes asked anew, or returns the error.
static ErrorNumber identify(int fd, FileIdentity *identity)
{
	return identify_at(fd, "", AT_EMPTY_PATH | statx_force_sync, identity);
}

FileIdentity stream_identity(StandardStream stream)
{
	static const int fds[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	FileIdentity identity = {};
	ErrorNumber err = identify(fds[stream], &identity);
	// Only a descriptor that is not open is closed; any other failure
	// leaves an open file that may be any.
	if (err != 0) {
		identity = {};
		identity.kind = err == EBADF ? kind_unknown : kind_unidentified;
	}
	return identity;
}

bool path_identity(const char *path, FileIdentity *identity) { return identify_at(AT_FDCWD, path, 0, identity) == 0; }

// ---- Files ------------------------------------------------------------------

// Descriptors 0 to 2 stay the standard streams even when the tool was
// started without them: a message line must never land in a file. Returns
// the descriptor to use, or -1 with errno set.
static int above_standard_streams(int fd)
{
	if (fd > STDERR_FILENO)
		return fd;
	int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
	int err = errno;
	close(fd);
	errno = err;
	return moved;
}

// Opens path into *file and hands back its identity, or returns the error
// with nothing left open. No O_CLOEXEC: the tool starts no other program,
// and musl pays a system call for it.
static ErrorNumber open_file(const char *path, int flags, File *file, FileIdentity *identity)
{
	int opened = open(path, flags, 0666);
	if (opened < 0)
		return errno;
	int fd = above_standard_streams(opened);
	if (fd < 0)
		return errno;
	ErrorNumber err = identify(fd, identity);
	if (err != 0) {
		close(fd);
		return err;
	}
	*file = fd;
	return 0;
}

ErrorNumber file_open_existing(const char *path, File *file, FileIdentity *identity)
{
	return open_file(path, O_RDWR, file, identity);
}

static ErrorNumber block_again(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0)
		return errno;
	if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
		return errno;
	return 0;
}

ErrorNumber file_create(const char *path, File *file, FileIdentity *identity, Creation *how)
{
	// A FIFO opened read-write makes the tool its own reader, and the image
	// vanishes into it. Write-only and without blocking, one nobody reads
	// fails (ENXIO) instead of swallowing the bytes, or hanging the run.
	struct stat st;
	int looked = stat(path, &st);
	bool missing = looked < 0 && errno == ENOENT;
	how->was_fifo = looked == 0 && S_ISFIFO(st.st_mode);
	how->named_otherwise = false;  // a name is the file's own
	// What was missing is made exclusively, so that the run knows it made
	// it; a name that came meanwhile, or a link to nowhere, is opened as
	// it stands.
	const int flags = O_WRONLY | O_CREAT | O_NONBLOCK;
	ErrorNumber err = missing ? open_file(path, flags | O_EXCL, file, identity) : EEXIST;
	how->created = err == 0;
	if (err == EEXIST)
		err = open_file(path, flags, file, identity);
	if (err != 0)
		return err;
	// Writes wait for a FIFO's reader, as they would on any pipe, and for a
	// device; a regular file never makes them wait.
	if (identity->kind != kind_regular)
		err = block_again((int)*file);
	if (err != 0)
		file_abandon(*file);
	return err;
}

ErrorNumber file_open_read_only(const char *path, File *file, FileIdentity *identity)
{
	return open_file(path, O_RDONLY | O_NONBLOCK, file, identity);
}

// File systems whose bytes live elsewhere, which the page cache may hold
// stale: their magic numbers, as fstatfs's f_type gives them (the kernel's
// <linux/magic.h> and each file system's own source).
const uint32_t fuse_magic = 0x65735546;
const uint32_t nfs_magic = 0x6969;
const uint32_t smb_magic = 0x517B;  // smbfs, before CIFS
const uint32_t cifs_magic = 0xFF534D42;
const uint32_t smb2_magic = 0xFE534D42;  // the SMB 2 and 3 client
const uint32_t v9fs_magic = 0x01021997;  // 9p
const uint32_t ceph_magic = 0x00C36400;
const uint32_t afs_magic = 0x5346414F;  // the kernel's AFS client
const uint32_t openafs_magic = 0x6B414653;
const uint32_t coda_magic = 0x73757245;
const uint32_t ncp_magic = 0x564C;  // NetWare
const uint32_t orangefs_magic = 0x19830326;
const uint32_t lustre_magic = 0x0BD00BD0;
const uint32_t vboxsf_magic = 0x786F4256;  // VirtualBox's shared folders

static bool remote(uint32_t type)
{
	static const uint32_t types[] = {fuse_magic, nfs_magic,      smb_magic,    cifs_magic,    smb2_magic,
	                                 v9fs_magic, ceph_magic,     afs_magic,    openafs_magic, coda_magic,
	                                 ncp_magic,  orangefs_magic, lustre_magic, vboxsf_magic};
	for (uint32_t t : types)
		if (t == type)
			return true;
	return false;
}

ErrorNumber file_forget_cached_bytes(File file, const FileIdentity &identity)
{
	// A block device's own pages, whatever file system its node is on.
	if (identity.kind != kind_block_device) {
		struct statfs fs;
		if (fstatfs((int)file, &fs) < 0)
			return errno;
		if (!remote((uint32_t)fs.f_type))
			return 0;
	}
	// Returns the error itself, not -1.
	return (ErrorNumber)posix_fadvise((int)file, 0, 0, POSIX_FADV_DONTNEED);
}

// LOOP_GET_STATUS64's answer as the kernel lays it out: musl has no
// <linux/loop.h>.
struct KernelLoopInfo {
	uint64_t device, number, device_node, offset, size_limit;
	uint32_t loop_number, encrypt_type, encrypt_key_size, flags;
	unsigned char file_name[64], crypt_name[64], encrypt_key[32];
	uint64_t init[2];
};
static_assert(sizeof(KernelLoopInfo) == 232, "the kernel's struct loop_info64");
const unsigned long loop_get_status64 = 0x4C05;

// Appends text, or n in decimal, to the string at end; returns its new end.
static char *append(char *end, const char *text)
{
	while (*text != '\0')
		*end++ = *text++;
	*end = '\0';
	return end;
}
static char *append(char *end, unsigned n)
{
	char digits[12];
	int count = 0;
	do {
		digits[count++] = (char)('0' + n % 10);
		n /= 10;
	} while (n != 0);
	while (count > 0)
		*end++ = digits[--count];
	*end = '\0';
	return end;
}

// The path of the file behind the loop device device, or behind the loop
// whose partition it is, as sysfs names it, into path; false where there is
// none: a device that is no loop, or no sysfs.
static bool loop_backing_path(dev_t device, char *path, size_t size)
{
	// A partition's folder lies inside its disk's.
	static const char *const folders[] = {"/loop/backing_file", "/../loop/backing_file"};
	for (const char *folder : folders) {
		char name[80];
		char *end = append(append(append(append(name, "/sys/dev/block/"), major(device)), ":"), minor(device));
		append(end, folder);
		int fd = open(name, O_RDONLY);
		if (fd < 0)
			continue;
		ssize_t n = read(fd, path, size - 1);
		close(fd);  // read-only: nothing of it to lose
		if (n <= 0)
			return false;
		if (path[n - 1] == '\n')
			n--;
		path[n] = '\0';
		return true;
	}
	return false;
}

// The most loop devices over loop devices followed; a longer chain is
// unidentified.
const int longest_loop_chain = 8;

bool file_backing_identity(File file, FileIdentity *backing)
{
	// A loop device, or a partition of one, answers with its backing
	// file's device and inode; any other device fails.
	KernelLoopInfo info;
	if (ioctl((int)file, loop_get_status64, &info) < 0)
		return false;
	*backing = identity_of(S_IFREG, (dev_t)info.device, (ino_t)info.number, 0);
	// The backing file may be a block device's node, another loop's: the
	// bytes are that loop's backing file's. sysfs names each; a name that
	// no longer leads to the file the kernel named leaves that file.
	struct stat st;
	if (fstat((int)file, &st) < 0)
		return true;
	dev_t loop = st.st_rdev;
	static char path[4096 + 16];
	for (int depth = 0; depth < longest_loop_chain; depth++) {
		if (!loop_backing_path(loop, path, sizeof path) || stat(path, &st) < 0)
			return true;
		if (depth == 0 && (st.st_dev != (dev_t)info.device || st.st_ino != (ino_t)info.number))
			return true;
		*backing = identity_of(st.st_mode, st.st_dev, st.st_ino, st.st_rdev);
		// A file, or a device that is no loop (a disk, through any node).
		if (!S_ISBLK(st.st_mode))
			return true;
		loop = st.st_rdev;
	}
	*backing = {};
	backing->kind = kind_unidentified;
	return true;
}

ErrorNumber file_truncate(File file)
{
	if (ftruncate((int)file, 0) < 0)
		return errno;
	return 0;
}

ErrorNumber file_touch(File file)
{
	if (futimens((int)file, NULL) < 0)
		return errno;
	return 0;
}

ErrorNumber file_length(File file, int64_t *length)
{
	int fd = (int)file;
	off_t here = lseek(fd, 0, SEEK_CUR);
	if (here < 0)
		return errno;
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0)
		return errno;
	if (lseek(fd, here, SEEK_SET) < 0)
		return errno;
	*length = end;
	return 0;
}

ErrorNumber file_read(File file, void *buffer, size_t count, size_t *delivered)
{
	ssize_t n = read((int)file, buffer, count);
	if (n < 0)
		return errno;
	*delivered = (size_t)n;
	return 0;
}

ErrorNumber file_write(File file, const void *buffer, size_t count, size_t *taken)
{
	ssize_t n = write((int)file, buffer, count);
	if (n < 0)
		return errno;
	*taken = (size_t)n;
	return 0;
}

ErrorNumber file_close(File file)
{
	if (close((int)file) < 0)
		return errno;
	return 0;
}

void file_abandon(File file) { close((int)file); }
