#include "image/image_buffer.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

TEST(OutputLength, TheEvenBytesOfWhatCountsOnlyHalfOfAQZ7Image)
{
	// clang-format off
	const struct {
		int32_t length;
		size_t output;
	} cases[] = {
		{0, 0}, {1, 1}, {2, 1}, {5, 3}, {512, 256}, {1023, 512}, {1024, 256}, {1025, 513}, {1048576, 524288},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(output_length(c.length), c.output) << c.length;
}

TEST(ImageCapacity, IsWhatTheWarningShows) { EXPECT_EQ(std::to_string(image_capacity), image_capacity_decimal); }

const ErrorNumber succeeded = 0;

// The comparisons hold until the even bytes are gathered; after it, every
// byte is taken for the image's, so that a read-back refuses the file.
TEST(Image, AGatheredImageIsNeverToldApartFromAFile)
{
	unsigned char bytes[] = "abcdef";
	Image image = {bytes, 6, false};
	const unsigned char same[] = {'c', 'd', 'e'}, other[] = {'c', 'd', 'x'}, even[] = {'a', 'c', 'e'};
	EXPECT_FALSE(differs_from_image(image, same, 2, 3));
	EXPECT_TRUE(differs_from_image(image, other, 2, 3));
	EXPECT_FALSE(differs_from_output(image, even, 0, 3));
	EXPECT_TRUE(differs_from_output(image, same, 0, 3));

	// Named for this test process: another build's may run beside it.
#ifdef _WIN32
	const unsigned long process = GetCurrentProcessId();
#else
	const unsigned long process = (unsigned long)getpid();
#endif
	const std::string path =
		(std::filesystem::temp_directory_path() / ("zelmoar-gathered-" + std::to_string(process) + ".bin"))
			.string();
	File out = no_file;
	FileIdentity identity;
	Creation how;
	ASSERT_EQ(file_create(path.c_str(), &out, &identity, &how), succeeded);
	ASSERT_EQ(file_truncate(out), succeeded);
	ASSERT_EQ(write_even_bytes(out, &image), succeeded);
	ASSERT_EQ(file_close(out), succeeded);
	std::filesystem::remove(path);
	EXPECT_TRUE(image.gathered);
	EXPECT_FALSE(differs_from_image(image, other, 2, 3));
	EXPECT_TRUE(differs_from_output(image, even, 0, 3));
}
