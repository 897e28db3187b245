// What platform-posix.cc leaves to Linux (posix.h): statx, which asks a
// file system for a file's attributes anew; fstatfs's kinds of file
// systems whose pages may be stale; the loop devices' backing files, by
// their own status and sysfs.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix.h"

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

// statx's mask bits: the type, mode, number and size are wanted.
const unsigned statx_type = 0x1, statx_mode = 0x2, statx_ino = 0x100, statx_size = 0x200;
const unsigned statx_wanted = statx_type | statx_mode | statx_ino | statx_size;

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

ErrorNumber identify_open_file(int fd, FileIdentity *identity)
{
	return identify_at(fd, "", AT_EMPTY_PATH | statx_force_sync, identity);
}

ErrorNumber identify_path(const char *path, FileIdentity *identity) { return identify_at(AT_FDCWD, path, 0, identity); }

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

// Appends text to the string at end; returns its new end.
static char *append_text(char *end, const char *text)
{
	while (*text != '\0')
		*end++ = *text++;
	*end = '\0';
	return end;
}
// Appends n in decimal to the string at end; returns its new end.
static char *append_decimal(char *end, unsigned n)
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

// What sysfs tells of the block device device in its file name (such as
// "start" or "../dev"), into text; false where there is none: no such
// device, no such file, or no sysfs.
static bool sysfs_says(dev_t device, const char *name, char *text, size_t size)
{
	char path[96];
	char *end = append_decimal(
		append_text(append_decimal(append_text(path, "/sys/dev/block/"), major(device)), ":"), minor(device));
	append_text(append_text(end, "/"), name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, text, size - 1);
	close(fd);  // read-only: nothing of it to lose
	if (n <= 0)
		return false;
	text[n] = '\0';
	return true;
}

// The number at the start of text, and where it ended.
static uint64_t number_in(const char *text, const char **end)
{
	uint64_t n = 0;
	for (; *text >= '0' && *text <= '9'; text++)
		n = n * 10 + (uint64_t)(*text - '0');
	*end = text;
	return n;
}

// Where a partition starts in its disk, in bytes, and that disk; false for
// a device that is no partition.
static bool partition_of(dev_t device, uint64_t *start, dev_t *disk)
{
	char text[32];
	const char *end;
	if (!sysfs_says(device, "start", text, sizeof text))
		return false;
	*start = number_in(text, &end) * 512;  // sysfs counts sectors of 512 bytes
	if (!sysfs_says(device, "../dev", text, sizeof text))
		return false;
	unsigned disk_major = (unsigned)number_in(text, &end);
	if (*end != ':')
		return false;
	*disk = makedev(disk_major, (unsigned)number_in(end + 1, &end));
	return true;
}

// Opens the block device by its number, through the node the kernel names
// it by in /dev, where that node is indeed that device; -1 where there is
// none.
static int open_block_device(dev_t device)
{
	static const char key[] = "DEVNAME=";
	char event[512], path[96];
	if (!sysfs_says(device, "uevent", event, sizeof event))
		return -1;
	const char *name = NULL;
	for (const char *line = event; *line != '\0' && name == NULL; line++)
		if ((line == event || line[-1] == '\n') && strncmp(line, key, sizeof key - 1) == 0)
			name = line + sizeof key - 1;
	if (name == NULL)
		return -1;
	char *end = append_text(path, "/dev/");
	for (; *name != '\0' && *name != '\n' && end < path + sizeof path - 1; name++)
		*end++ = *name;
	*end = '\0';
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	struct stat st;
	if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)) {
		close(fd);  // read-only, and another device: nothing of it to lose
		return -1;
	}
	return fd;
}

// The most loop devices over loop devices followed; a longer chain is
// unidentified.
const int longest_loop_chain = 8;

bool file_backing_identity(File file, FileIdentity *backing, uint64_t *offset)
{
	// Each loop's own status names what holds its bytes, by device and
	// inode, not by a path, which may name another file by now, or none:
	// a deleted or renamed file is followed all the same. A loop over a
	// block device's node is followed to that device's loop by its number,
	// and each loop's offset, and a partition's start, add up.
	struct stat st;
	if (fstat((int)file, &st) < 0 || !S_ISBLK(st.st_mode))
		return false;
	dev_t device = st.st_rdev;
	int fd = (int)file;  // through which the next loop answers
	uint64_t at = 0, start;
	dev_t disk;
	for (int depth = 0; depth < longest_loop_chain; depth++) {
		// A partition of a loop answers for that loop, and lives from its
		// start on.
		if (partition_of(device, &start, &disk)) {
			at += start;
			device = disk;
		}
		KernelLoopInfo info;
		bool loop = ioctl(fd, loop_get_status64, &info) == 0;
		if (fd != (int)file)
			close(fd);  // read-only: nothing of it to lose
		if (!loop) {
			// The input is no loop at all; or the chain ends at a disk,
			// which any node of it reaches.
			if (depth == 0)
				return false;
			*backing = identity_of(S_IFBLK, 0, 0, device);
			*offset = at;
			return true;
		}
		at += info.offset;
		if (info.device_node == 0) {
			*backing = identity_of(S_IFREG, (dev_t)info.device, (ino_t)info.number, 0);
			*offset = at;
			return true;
		}
		// Over a block device's node: that device holds the bytes.
		device = (dev_t)info.device_node;
		fd = open_block_device(device);
		if (fd < 0)
			break;  // no node of it: its own backing file cannot be told
	}
	*backing = {};
	backing->kind = kind_unidentified;
	return true;
}
