#include "image/image_buffer.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

TEST(OutputLength, TheEvenBytesOfWhatCountsOnlyHalfOfAQZ7Image)
{
	// clang-format off
	const struct {
		// Odd lengths round up: 5 gives (5 + 1) / 2 = 3. The neighbours 1023 and 1025 show that
		// 1024 alone is halved first.
		int32_t length;
		size_t output;
	} cases[] = {
		{0, 0}, {1, 1}, {2, 1}, {5, 3}, {512, 256}, {1023, 512}, {1024, 256}, {1025, 513}, {1048576, 524288},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(output_length(c.length), c.output) << c.length;
}

// Number and text are separate constants, so changing one alone fails here.
TEST(ImageCapacity, IsWhatTheWarningShows) { EXPECT_EQ(std::to_string(image_capacity), image_capacity_decimal); }

TEST(ImageOfLength, AtMostTheCapacityCounts)
{
	// clang-format off
	const struct {
		int64_t file_length;
		int32_t length;
		bool capped;
	} cases[] = {
		{0, 0, false}, {1024, 1024, false}, {image_capacity, image_capacity, false},
		{image_capacity + 1, image_capacity, true}, {(int64_t)5 << 32, image_capacity, true},
	};
	// clang-format on
	for (const auto &c : cases) {
		bool capped;
		Image image = image_of_length(c.file_length, &capped);
		EXPECT_EQ(image.length, c.length) << c.file_length;
		EXPECT_EQ(capped, c.capped) << c.file_length;
	}
}

// A file's bytes against the image's and the output's, where either has
// bytes at their offset.
TEST(Image, TheComparisonsOfARead)
{
	unsigned char bytes[] = "abcdef";
	const Image image = {bytes, 6};
	const unsigned char same[] = {'c', 'd', 'e'}, other[] = {'c', 'd', 'x'}, even[] = {'a', 'c', 'e'};
	EXPECT_FALSE(differs_from_image(image, same, 2, 3));
	EXPECT_TRUE(differs_from_image(image, other, 2, 3));
	// Past the image's end, nothing differs from it.
	EXPECT_FALSE(differs_from_image(image, other, 6, 3));
	EXPECT_FALSE(differs_from_output(image, even, 0, 3));
	EXPECT_TRUE(differs_from_output(image, same, 0, 3));
	EXPECT_FALSE(differs_from_output(image, even + 1, 1, 2));
	EXPECT_FALSE(differs_from_output(image, other, 3, 3));
}

// The even bytes of what counts, gathered in place: every length up to a
// few blocks, a QZ7 image's first half alone.
TEST(GatherEvenBytes, TheEvenBytesInOrder)
{
	static unsigned char bytes[4100];
	for (int32_t length : {0, 1, 2, 3, 5, 8, 9, 100, 1023, 1024, 1025, 4099}) {
		std::string image;
		for (int32_t i = 0; i < length; i++)
			image += (char)(i * 7 + 3);
		std::copy(image.begin(), image.end(), bytes);
		const std::string counted = image.substr(0, length == 1024 ? 512 : image.size());
		std::string expected;
		for (size_t k = 0; k < counted.size(); k += 2)
			expected += counted[k];
		EvenBytes even = gather_even_bytes({bytes, length});
		EXPECT_EQ(std::string(even.bytes, even.bytes + even.count), expected) << length;
		EXPECT_EQ(even.bytes, bytes) << length;
	}
}
