// File systems mounted for a case, as root, and undone after it: an overlay,
// FUSE mirrors that cache sizes and bytes, tmpfs, ext4, loop devices and
// their partitions. One file shows under two identities there, or a disk
// holds the input.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "what_the_tool_says.h"

namespace {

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

// A standard output that a full disk takes in part: the rest of the line
// is asked for again, which fails, so the report names the Reading line,
// and the file holds the part that was taken. On both systems: Wine passes
// the short write on.
TEST_F(MountedRun, AMessageLineTakenInPartIsCompleted)
{
	const fs::path full = root / "full";
	if (!mounted("mount -t tmpfs -o size=4k tmpfs '" + full.string() + "'", full))
		GTEST_SKIP() << "needs root to mount a tmpfs";
	// One page, whose last 6 bytes are free.
	spit(full / "out", std::string(4090, '-'));
	spit(dir / "fw.qvx", image_bytes(100));
	const Streams to_full = {.out = appended, .file = "../full/out"};
	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .streams = to_full});
	compare_streams(fatal("", disk_full, at_reading_line), to_full, result, scratch);
	EXPECT_EQ(slurp(full / "out"), std::string(4090, '-') + reading("fw.qvx").substr(0, 6));
	EXPECT_FALSE(fs::exists(dir / "fw.bin")) << "an output appeared";
}

#ifdef ZELMOAR_WINE
// Two volumes that number their files alike: the drives D: and E:, each a
// tmpfs of its own, whose first files share their file id, and whose serial
// numbers Wine takes from their letters. fw.bin, on D:, links to E:'s first
// file: another file, which is read back, emptied and written.
TEST_F(MountedRun, AnOutputOnAnotherVolumeWithTheInputsFileIdIsAnotherFile)
{
	const fs::path d = root / "d", e = root / "e";
	if (!mounted_tmpfs(d) || !mounted_tmpfs(e))
		GTEST_SKIP() << "needs root to mount two tmpfs";
	// A fresh tmpfs numbers its files from 2: fw.qvx and other are both 2.
	const std::string image = image_bytes(2048);
	spit(d / "fw.qvx", image);
	spit(e / "other", image_bytes(300));
	fs::create_symlink(e / "other", d / "fw.bin");
	// The drives go into a prefix of this test's own.
	const OwnWinePrefix own("volumes");
	ASSERT_TRUE(own.made) << "no Wine prefix in " << own.path;
	const fs::path devices = fs::path(own.path) / "dosdevices";
	fs::remove(devices / "d:");
	fs::remove(devices / "e:");
	fs::create_directory_symlink(d, devices / "d:");
	fs::create_directory_symlink(e, devices / "e:");
	Build b;
	b.wine_prefix = own.path;
	Result result =
		run_tool({.dir = d, .scratch = scratch, .windows = {.command_line = "zelmoar D:\\fw.qvx"}, .build = b});
	fs::remove(devices / "d:");
	fs::remove(devices / "e:");
	compare_streams(done("D:\\fw.qvx", "D:\\fw.bin"), {}, result, scratch);
	EXPECT_TRUE(slurp(e / "other") == even_bytes(image)) << "the output on E: is not the even bytes";
	EXPECT_TRUE(slurp(d / "fw.qvx") == image) << "the input changed";
	struct stat input, output;
	ASSERT_EQ(stat((d / "fw.qvx").c_str(), &input), 0);
	ASSERT_EQ(stat((e / "other").c_str(), &output), 0);
	EXPECT_EQ(input.st_ino, output.st_ino) << "the two file ids differ: the case shows nothing";
}
#endif

#ifndef ZELMOAR_WINE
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
TEST_F(MountedRun, StaleSizesThroughAFuseMirrorAreAskedAnew)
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
// through the real directory, its size and time unchanged. They are
// forgotten before the input is read and before an output is read back:
// the image is what the input holds now, and an earlier output shown stale
// is rewritten, not left with other bytes in it. Else a link to the real
// input would show bytes apart from the stale image and be emptied, and a
// new output would hold the old image's even bytes. Each row: the
// argument, run in the case's folder, where fw.qvx is the input unless the
// mirror's is; the file of r rewritten behind the mirror, before and
// after; where fw.bin leads.
TEST_F(MountedRun, StaleBytesThroughAFuseMirrorAreForgotten)
{
	if (!have_command("bindfs"))
		GTEST_SKIP() << "needs bindfs to mirror a directory";
	const std::string image = image_bytes(2048), old = image_bytes(2049).substr(0, 2048);
	// clang-format off
	const struct {
		const char *what, *arg, *cached;
		std::string before, after;
		const char *output;  // what the output, fw.bin of the argument's folder, links to; "": none
		Expected expected;
		const char *written;  // the file of r that must hold the input's even bytes; nullptr: refused
	} mirrors[] = {
		{"an earlier output through the mirror", "fw.qvx", "fw.bin", even_bytes(image),
		 image_bytes(1024), "m/fw.bin", done(), "fw.bin"},
		{"the input through the mirror, the output a link to the real input", "m/fw.qvx", "fw.qvx", old, image,
		 "../r/fw.qvx", refused_create("m/fw.qvx", "m/fw.bin"), nullptr},
		{"the input through the mirror into a new output", "m/fw.qvx", "fw.qvx", old, image, "",
		 done("m/fw.qvx", "m/fw.bin", {}), "fw.bin"},
	};
	// clang-format on
	for (const auto &c : mirrors) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what, real = here / "r", mirror = here / "m";
		fs::create_directories(real);
		const bool input_cached = std::string(c.cached) == "fw.qvx";
		if (!input_cached)
			spit(here / "fw.qvx", image);
		spit(real / c.cached, c.before);
		if (!mounted("bindfs -o kernel_cache,attr_timeout=60 '" + real.string() + "' '" + mirror.string() + "'",
		             mirror))
			GTEST_SKIP() << "needs root and FUSE to mirror a directory";
		ASSERT_TRUE(slurp(mirror / c.cached) == c.before);  // now in the mirror's cache
		const fs::file_time_type time = fs::last_write_time(real / c.cached);
		{
			std::fstream in_place(real / c.cached, std::ios::binary | std::ios::in | std::ios::out);
			in_place.write(c.after.data(), (std::streamsize)c.after.size());
			ASSERT_TRUE(in_place.good()) << "not rewritten in place";
		}
		fs::last_write_time(real / c.cached, time);
		ASSERT_TRUE(slurp(mirror / c.cached) == c.before) << "no stale bytes, the case shows nothing";
		const std::string input = input_cached ? c.after : image;
		if (c.output[0] != '\0')
			fs::create_symlink(c.output, (input_cached ? real : here) / "fw.bin");

		Result result = run_tool({.dir = here, .scratch = scratch, .args = {c.arg}});
		compare_streams(c.expected, {}, result, scratch);
		EXPECT_TRUE(slurp(input_cached ? real / "fw.qvx" : here / "fw.qvx") == input) << "the input changed";
		if (c.written) {
			EXPECT_TRUE(slurp(real / c.written) == even_bytes(input))
				<< c.written << " is not the even bytes";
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
TEST_F(MountedRun, TwoNodesOfOneBlockDeviceAreOneFile)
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

// A disk image of 1 MiB whose first sector holds a partition table: one
// partition of 512 KiB from sector 1024.
std::string partitioned_disk_image()
{
	std::string image = image_bytes(1048576);
	// Type 0x83, from sector 0x400, 0x400 sectors long.
	image.replace(0x1BE, 16, std::string("\0\0\0\0\x83\0\0\0\0\x04\0\0\0\x04\0\0", 16));
	image.replace(0x1CE, 48, std::string(48, '\0'));
	image.replace(0x1FE, 2, "\x55\xAA");
	return image;
}

// A run of the tool on a loop device, or on a partition of one.
struct LoopRun {
	const char *what;
	std::string arg;  // the device's node; "" where it could not be made: skipped
	bool linked;      // bin, its output, links to the disk image
	Streams streams;
	Expected expected;
};

// Runs each in dir: the disk image keeps its bytes, and a run that converts
// leaves in bin the even bytes of what the device shows.
void run_on_loops(const std::vector<LoopRun> &runs, const fs::path &dir, const fs::path &scratch, const fs::path &disk,
                  const std::string &image)
{
	for (const LoopRun &c : runs) {
		SCOPED_TRACE(c.what);
		if (c.arg.empty())
			continue;  // told by the test
		if (c.linked)
			fs::create_symlink(disk, dir / "bin");
		Result result = run_tool({.dir = dir, .scratch = scratch, .args = {c.arg}, .streams = c.streams});
		compare_streams(c.expected, c.streams, result, scratch);
		EXPECT_TRUE(slurp(disk) == image) << "the disk image changed";
		if (c.expected.status == 0) {
			EXPECT_TRUE(slurp(dir / "bin") == even_bytes(slurp(c.arg).substr(0, 1048576)))
				<< "bin is not the even bytes";
		}
		fs::remove(dir / "bin");
	}
}

// A loop device, or a partition of one, is its backing file too: that file
// is never the output, and a stream on it counts as a stream on the input.
// The kernel names the backing file's device and inode.
TEST_F(MountedRun, ALoopDevicesBackingFileIsTheInput)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const fs::path disk = root / "disk.img", other = root / "other.img";
	const std::string image = partitioned_disk_image();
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
	run_on_loops({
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
	}, dir, scratch, disk, image);
	// clang-format on
	detach_loops();
	EXPECT_TRUE(slurp(disk) == image) << "the disk image changed";
	if (partition.empty())
		GTEST_SKIP() << "partx could not add the loop device's partition: its rows did not run";
}

// A loop device over a loop device holds the bytes of the last one's
// backing file: the kernel names only the first loop's node, which the run
// follows to that file, for a partition of the upper loop too. A chain
// longer than the run follows could hold any file: the input is refused.
TEST_F(MountedRun, ALoopOverALoopIsItsLastBackingFile)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const fs::path disk = root / "disk.img";
	const std::string image = partitioned_disk_image();
	spit(disk, image);
	const std::string lower = attached_loop(disk), upper = lower.empty() ? "" : attached_loop(lower);
	if (upper.empty())
		GTEST_SKIP() << "needs root and losetup to attach a loop over a loop";
	const std::string partition = partitions_added(upper) ? upper + "p1" : "";
	const std::string disk_path = disk.string();
	// clang-format off
	run_on_loops({
		{"the upper loop as the input, the disk image as the output", upper, true, {}, refused_create(upper, "bin")},
		{"standard output on the disk image", upper, false, {.out = rewritten, .file = disk_path.c_str()}, silent(2)},
		{"standard error on the disk image", upper, false, {.err = rewritten, .file = disk_path.c_str()},
		 refused_open(upper)},
		{"standard error on the disk image, standard output closed", upper, false,
		 {.out = closed, .err = rewritten, .file = disk_path.c_str()}, silent(stream_closed)},
		{"a partition of the upper loop as the input, the disk image as the output", partition, true, {},
		 refused_create(partition, "bin")},
		{"a partition of the upper loop as the input, standard output on the disk image", partition, false,
		 {.out = rewritten, .file = disk_path.c_str()}, silent(2)},
	}, dir, scratch, disk, image);
	// clang-format on
	// Loops over loops, one more than the run follows.
	std::string top = upper;
	for (int level = 2; level <= 9 && !top.empty(); level++)
		top = attached_loop(top);
	if (!top.empty()) {
		Result result = run_tool({.dir = dir, .scratch = scratch, .args = {top}});
		compare_streams(refused_open(top), {}, result, scratch);
	}
	detach_loops();
	EXPECT_TRUE(slurp(disk) == image) << "the disk image changed";
	if (partition.empty())
		GTEST_SKIP() << "partx could not add the upper loop's partition: its rows did not run";
	if (top.empty())
		GTEST_SKIP() << "losetup could not attach ten loops: the chain too long to follow did not run";
}

// The backing file of a loop at an offset, or of a loop's partition, is
// reached as the output through another view (a FUSE mirror, an overlay's
// upper folder), whose identity differs: its bytes at the input's offset
// are the image, so it is refused and stays whole. Another file through a
// mirror is converted over as usual.
TEST_F(MountedRun, TheBackingFileThroughAnotherViewShowsTheImageAtTheInputsOffset)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const fs::path real = root / "r", mirror = dir / "m";
	fs::create_directories(real);
	const std::string image = partitioned_disk_image(), other = image_bytes(9000);
	spit(real / "img", image);
	spit(real / "other", other);
	const std::string offset_loop = attached_loop(real / "img", "-o 512"), loop = attached_loop(real / "img");
	if (offset_loop.empty() || loop.empty())
		GTEST_SKIP() << "needs root and losetup to attach loop devices";
	if (!have_command("bindfs") || !mounted("bindfs '" + real.string() + "' '" + mirror.string() + "'", mirror))
		GTEST_SKIP() << "needs root, FUSE and bindfs to mirror a directory";
	// An overlay whose upper folder holds the file that a loop is over.
	const fs::path lower = root / "l", upper = root / "u", work = root / "w", merged = root / "o";
	for (const fs::path &d : {lower, upper, work})
		fs::create_directories(d);
	spit(upper / "img", image);
	const bool overlaid =
		mounted("mount -t overlay overlay -o lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
	                        ",workdir=" + work.string() + " '" + merged.string() + "'",
	                merged);
	const std::string overlay_loop = overlaid ? attached_loop(merged / "img", "-o 512") : "";
	const std::string partition = partitions_added(loop) ? loop + "p1" : "";
	// clang-format off
	const struct {
		const char *what;
		std::string input;  // "" where it could not be made: skipped
		fs::path output;    // what in.bin links to
		Expected expected;
	} runs[] = {
		{"a loop at offset 512, its backing file through a FUSE mirror", offset_loop, mirror / "img",
		 refused_create("in.qvx", "in.bin")},
		{"a loop's partition, its disk image through a FUSE mirror", partition, mirror / "img",
		 refused_create("in.qvx", "in.bin")},
		{"a loop at offset 512 over an overlay's file, that file in the upper folder", overlay_loop, upper / "img",
		 refused_create("in.qvx", "in.bin")},
		{"a loop at offset 512, another file through a FUSE mirror", offset_loop, mirror / "other",
		 done("in.qvx", "in.bin", {})},
	};
	// clang-format on
	for (const auto &c : runs) {
		SCOPED_TRACE(c.what);
		if (c.input.empty())
			continue;  // told below
		fs::create_symlink(c.input, dir / "in.qvx");
		fs::create_symlink(c.output, dir / "in.bin");
		Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"in.qvx"}});
		compare_streams(c.expected, {}, result, scratch);
		EXPECT_TRUE(slurp(real / "img") == image) << "the backing file changed";
		EXPECT_TRUE(slurp(upper / "img") == image) << "the overlay's file changed";
		if (c.expected.status == 0) {
			EXPECT_TRUE(slurp(real / "other") == even_bytes(slurp(c.input).substr(0, 1048576)))
				<< "the other file is not the even bytes";
			spit(real / "other", other);
		}
		fs::remove(dir / "in.qvx");
		fs::remove(dir / "in.bin");
	}
	detach_loops();
	if (partition.empty())
		GTEST_SKIP() << "partx could not add the loop device's partition: its row did not run";
	if (overlay_loop.empty())
		GTEST_SKIP() << "needs overlayfs and a loop over its file: its row did not run";
}

// A loop's own status names what holds its bytes by device and inode, and
// a device node by the device's number: a deleted node, a deleted file,
// and a path that another mount now covers all lead to the file itself.
TEST_F(MountedRun, ALoopIsFollowedByItsOwnNumbersNotByAPath)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const std::string image = image_bytes(16384);
	// A loop at offset 512 over the node of a loop over F, the node deleted:
	// the chain goes on by the number the first loop gives.
	spit(root / "F", image);
	const std::string lower = attached_loop(root / "F");
	if (lower.empty())
		GTEST_SKIP() << "needs root and losetup to attach a loop device";
	struct stat st;
	ASSERT_EQ(stat(lower.c_str(), &st), 0);
	ASSERT_EQ(mknod((dir / "node").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
	const std::string upper = attached_loop(dir / "node", "-o 512");
	ASSERT_FALSE(upper.empty()) << "no loop over the node";
	fs::remove(dir / "node");
	fs::create_symlink(upper, dir / "in.qvx");
	fs::create_hard_link(root / "F", dir / "in.bin");
	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"in.qvx"}});
	compare_streams(refused_create("in.qvx", "in.bin"), {}, result, scratch);
	EXPECT_TRUE(slurp(root / "F") == image) << "F changed";
	fs::remove(dir / "in.bin");
	// F deleted: no name reaches it, and the run converts.
	fs::remove(root / "F");
	result = run_tool({.dir = dir, .scratch = scratch, .args = {"in.qvx"}});
	compare_streams(done("in.qvx", "in.bin", {}), {}, result, scratch);
	EXPECT_TRUE(slurp(dir / "in.bin") == even_bytes(image.substr(512))) << "in.bin is not the even bytes";
	detach_loops();

	// A loop at offset 512 over d/fw.img, another folder then mounted on d:
	// d/fw.img names another file, and the output, a hard link to the one the
	// loop is over, is refused; a stream on it writes no line.
	const fs::path d = dir / "d", cover = root / "cover";
	fs::create_directories(d);
	fs::create_directories(cover);
	spit(d / "fw.img", image);
	spit(cover / "fw.img", image_bytes(16385));
	fs::create_hard_link(d / "fw.img", dir / "link.img");
	const std::string loop = attached_loop(d / "fw.img", "-o 512");
	ASSERT_FALSE(loop.empty()) << "no loop over d/fw.img";
	if (!mounted("mount --bind '" + cover.string() + "' '" + d.string() + "'", d))
		GTEST_SKIP() << "needs root to bind-mount a folder";
	fs::create_symlink(loop, dir / "fw.qvx");
	// clang-format off
	const struct {
		const char *what;
		bool linked;  // fw.bin is a link to the file the loop is over
		Streams streams;
		Expected expected;
	} runs[] = {
		{"the output", true, {}, refused_create()},
		{"standard output", false, {.out = rewritten, .file = "link.img"}, silent(2)},
	};
	// clang-format on
	for (const auto &c : runs) {
		SCOPED_TRACE(c.what);
		if (c.linked)
			fs::create_symlink("link.img", dir / "fw.bin");
		result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .streams = c.streams});
		compare_streams(c.expected, c.streams, result, scratch);
		EXPECT_TRUE(slurp(dir / "link.img") == image) << "the file the loop is over changed";
		fs::remove(dir / "fw.bin");
	}
}

// An input that cannot be looked at (in a folder that only root may
// search), its line to a log on another file system: that file cannot be
// the input, and gets the line.
TEST_F(MountedRun, AnUnseenInputsLineLandsInALogElsewhere)
{
	const fs::path logs = root / "logs";
	if (!mounted_tmpfs(logs))
		GTEST_SKIP() << "needs root to mount a tmpfs";
	fs::create_directories(dir / "priv");
	spit(dir / "priv/fw.qvx", image_bytes(100));
	fs::permissions(dir / "priv", fs::perms(0700));
	spit(logs / "log.txt", "");
	const Streams to_log = {.out = appended, .file = "../logs/log.txt"};
	ToolRun t = {.dir = dir, .scratch = scratch, .args = {"priv/fw.qvx"}, .streams = to_log};
	choose_build(true, {}, root, scratch, &t.build);
	Result result = run_tool(t);
	compare_streams(refused_open("priv/fw.qvx"), to_log, result, scratch);
	EXPECT_EQ(slurp(logs / "log.txt"), error_open("priv/fw.qvx"));
	EXPECT_TRUE(slurp(dir / "priv/fw.qvx") == image_bytes(100)) << "the input changed";
}

// A loop device keeps its own cached pages, which can hold bytes that its
// backing file no longer has: they are forgotten before the input is read,
// whatever file system the device's node lives on. Else an output linked to
// the backing file through a FUSE mirror would show other bytes than the
// stale image, and be emptied, the backing file with it.
TEST_F(MountedRun, ALoopDevicesStaleBytesAreForgotten)
{
	if (mounted_nodev(dir))
		GTEST_SKIP() << dir << " is mounted nodev: its device nodes cannot be opened";
	const fs::path real = root / "r", mirror = dir / "m";
	fs::create_directories(real);
	const std::string before = image_bytes(65536), after = image_bytes(65537).substr(0, 65536);
	spit(real / "img", before);
	const std::string loop = attached_loop(real / "img");
	if (loop.empty())
		GTEST_SKIP() << "needs root and losetup to attach a loop device";
	if (!have_command("bindfs") || !mounted("bindfs '" + real.string() + "' '" + mirror.string() + "'", mirror))
		GTEST_SKIP() << "needs root, FUSE and bindfs to mirror a directory";
	// The device's pages stay cached while anyone holds it open: here the
	// test, as a mount or another program would.
	const int holder = open(loop.c_str(), O_RDONLY);
	ASSERT_GE(holder, 0);
	ASSERT_TRUE(slurp(loop) == before);  // now in the device's cache
	// Rewritten in place, through the file.
	{
		std::fstream f(real / "img", std::ios::in | std::ios::out | std::ios::binary);
		f.write(after.data(), (std::streamsize)after.size());
		ASSERT_TRUE(f.good()) << "the backing file was not rewritten";
	}
	ASSERT_TRUE(slurp(loop) == before) << "no stale bytes, the case shows nothing";
	fs::create_symlink(loop, dir / "ll.qvx");
	fs::create_symlink("m/img", dir / "ll.bin");

	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"ll.qvx"}});
	compare_streams(refused_create("ll.qvx", "ll.bin"), {}, result, scratch);
	EXPECT_TRUE(slurp(real / "img") == after) << "the backing file changed";
	close(holder);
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

// A thin disk whose room runs out after the write: the bytes sit in the
// page cache, and only the sync finds that they cannot reach the disk. The
// run ends with the report of the sync's location and its error number
// (ENOSPC or EIO, as the kernel tells it), never All done; mounted again,
// fw.bin holds no image that the run called done.
TEST_F(MountedRun, AWriteBackThatFailsIsReportedNotDone)
{
	const fs::path small = root / "small", mnt = dir / "m";
	if (!mounted("mount -t tmpfs -o size=3m tmpfs '" + small.string() + "'", small))
		GTEST_SKIP() << "needs root to mount a tmpfs";
	const fs::path disk = small / "disk";
	spit(disk, "");
	fs::resize_file(disk, 64 << 20);
	if (!have_command("mkfs.ext4") || !quietly("mkfs.ext4 -q -F -O ^has_journal '" + disk.string() + "'"))
		GTEST_SKIP() << "needs mkfs.ext4";
	const std::string loop = attached_loop(disk);
	if (loop.empty() || !mounted("mount '" + loop + "' '" + mnt.string() + "'", mnt))
		GTEST_SKIP() << "needs root and a loop device to mount an ext4";
	const std::string image = image_bytes(1048576);
	spit(mnt / "fw.qvx", image);
	sync();
	// The tmpfs that holds the disk runs out of room.
	struct statvfs room;
	ASSERT_EQ(statvfs(small.c_str(), &room), 0);
	spit(small / "filler", std::string(room.f_bavail * room.f_bsize, '\0'));

	Result result = run_tool({.dir = mnt, .scratch = scratch, .args = {"fw.qvx"}});
	EXPECT_EQ(result.out, fw_lines);
	EXPECT_NE(result.status, 0);
	EXPECT_EQ(result.err, report((unsigned)result.status, at_sync_output));
	EXPECT_TRUE(result.status == ENOSPC || result.status == EIO) << "status " << result.status;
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
#endif

}  // namespace
