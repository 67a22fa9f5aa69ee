/*
 * Checks the icons by reading single pixels at places worked out from the grid, and the icon file
 * by taking its bytes apart. The icon tests either loop over the kIcons table or call one drawing
 * function at a size that makes its edges easy to work out. The AppIcon tests compare the stored
 * file, the embedded copy and freshly drawn artwork, then damage copies of the data to see the
 * loader refuse them.
 */
#include "icons/icons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "icons/appicon_art.h"
#include "ui/appicon.h"

namespace talvo::icons {
namespace {

TEST(CutoutColor, WhiteUpToTheLimitBlackAbove) {
  // The limit 98,304 / 257 = 382.5: a channel sum of 382 is white, 383 black.
  struct Case {
    Color c;
    Color want;
  };
  const Color white{255, 255, 255, 255}, black{0, 0, 0, 255};
  const Case cases[] = {
      {{200, 208, 218, 255}, black},  // toolbar idle: 626 x 257 = 160,882
      {{30, 111, 217, 255}, white},   // toolbar lit: 358 x 257 = 92,006
      {{0, 0, 0, 255}, white},
      {{255, 255, 255, 255}, black},
      {{128, 127, 127, 255}, white},  // 382
      {{128, 128, 127, 255}, black},  // 383
  };
  // The casts to int make the message show numbers; 8-bit channels would print as characters.
  for (const auto& c : cases) EXPECT_EQ(cutoutColor(c.c), c.want) << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
}

struct IconCase {
  const char* name;
  Image (*fn)(int, Color);
};
// The loops over this table test just what is listed here, so a new icon function needs an entry.
const IconCase kIcons[] = {{"Home", Home},     {"Plus", Plus},
                           {"Settings", Settings}, {"Fullscreen", Fullscreen},
                           {"Quality", Quality}, {"Close", Close},
                           {"Screenshot", Screenshot}, {"Eye", Eye},
                           {"Presentation", Presentation}, {"Trash", Trash},
                           {"Star", Star}};

TEST(Icons, EveryIconPaintsInItsColourOnATransparentBackground) {
  const Color c{30, 111, 217, 255};
  for (const auto& ic : kIcons) {
    for (int size : {18, 24, 48}) {
      SCOPED_TRACE(std::string(ic.name) + " " + std::to_string(size));
      Image img = ic.fn(size, c);
      ASSERT_EQ(img.Width(), size);
      ASSERT_EQ(img.Height(), size);
      EXPECT_EQ(img.At(0, 0).a, 0) << "corner painted";
      int painted = 0;
      for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
          Color p = img.At(x, y);
          if (p.a == 0) continue;
          painted++;
          // Pixels alone on the transparent ground keep the icon colour.
          bool inColour = p.r == c.r && p.g == c.g && p.b == c.b;
          // An opaque pixel may blend icon and cut-out colours, so its colour is free; a
          // part-transparent one must hold the exact icon colour, which shows that coverage goes
          // into alpha alone.
          bool mixed = p.a == 255 || inColour;
          EXPECT_TRUE(mixed) << x << "," << y;
        }
      EXPECT_GT(painted, size) << "nothing drawn";
    }
  }
}

TEST(Icons, SameSizeAndColourGiveTheSameImage) {
  for (const auto& ic : kIcons) {
    Image a = ic.fn(20, {200, 208, 218, 255}), b = ic.fn(20, {200, 208, 218, 255});
    // Must stop the test on a mismatch, since memcmp reads a's length from both buffers.
    ASSERT_EQ(a.Pixels().Size(), b.Pixels().Size());
    EXPECT_EQ(0, std::memcmp(a.Pixels().Pix(), b.Pixels().Pix(), a.Pixels().Size())) << ic.name;
  }
}

TEST(Icons, SettingsHoleIsPaintedInTheCutoutColour) {
  struct Case {
    Color c;
    Color hole;
  };
  const Case cases[] = {{{200, 208, 218, 255}, {0, 0, 0, 255}}, {{30, 111, 217, 255}, {255, 255, 255, 255}}};
  for (const auto& k : cases) {
    Image img = Settings(48, k.c);
    EXPECT_EQ(img.At(24, 24), k.hole);
    // The ring between the hole (radius 7 px) and the disc's edge (14 px).
    EXPECT_EQ(img.At(24 + 10, 24), k.c);
  }
}

TEST(Icons, PlusBarsAtSize20) {
  // The vertical bar spans x 8.75 to 11.25: pixels 9 and 10 full, 8 and 11 a quarter.
  Image img = Plus(20, {0, 0, 0, 255});
  // Row 5 is also below the vertical bar's top (4 x 20 / 24 = 3.33), so only the coverage in x
  // counts.
  const int y = 5;  // above the horizontal bar (8.75 to 11.25)
  EXPECT_EQ(img.At(9, y).a, 255);
  EXPECT_EQ(img.At(10, y).a, 255);
  // A quarter of 255 is 63.75; the margin allows for rounding.
  EXPECT_NEAR(img.At(8, y).a, 64, 2);
  EXPECT_NEAR(img.At(11, y).a, 64, 2);
  EXPECT_EQ(img.At(7, y).a, 0);
  EXPECT_EQ(img.At(12, y).a, 0);
  // At size 24 the grid is used as it is: x 10.5 to 13.5.
  Image big = Plus(24, {0, 0, 0, 255});
  EXPECT_NEAR(big.At(10, y).a, 128, 2);
  EXPECT_EQ(big.At(11, y).a, 255);
  EXPECT_EQ(big.At(12, y).a, 255);
  EXPECT_NEAR(big.At(13, y).a, 128, 2);
}

TEST(Icons, HomeDoorNotchStaysEmpty) {
  // At 24 pixels a unit is one pixel and the notch's edges fall between pixels, so no partial
  // alpha is expected.
  Image img = Home(24, {0, 0, 0, 255});
  for (int y = 14; y < 20; y++)
    for (int x = 10; x < 14; x++) EXPECT_EQ(img.At(x, y).a, 0) << x << "," << y;
  EXPECT_EQ(img.At(7, 17).a, 255);   // left of the door
  EXPECT_EQ(img.At(16, 17).a, 255);  // right of it
  EXPECT_EQ(img.At(12, 12).a, 255);  // above it
}

TEST(Icons, PresentationCutoutAndStarCentre) {
  Image p = Presentation(24, {30, 111, 217, 255});
  EXPECT_EQ(p.At(12, 10), (Color{255, 255, 255, 255}));  // inside the screen: cut-out
  EXPECT_EQ(p.At(2, 10), (Color{30, 111, 217, 255}));    // the frame
  Image s = Star(48, {253, 126, 20, 255});
  EXPECT_EQ(s.At(24, 24), (Color{253, 126, 20, 255}));
  EXPECT_EQ(s.At(24, 1).a, 0);  // above the top point (at 2.4)
}

TEST(AppIcon, StoredFileIsTheArtwork) {
  std::ifstream f(TALVO_ICO_FILE, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that does
  // not open gives an empty vector, which fails the comparison below.
  std::vector<uint8_t> stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, appIco()) << "src/ui/talvo.ico is out of date: run talvo_make_ico";
  auto embedded = ui::icoData();
  EXPECT_EQ(std::vector<uint8_t>(embedded.begin(), embedded.end()), stored);
}

TEST(AppIcon, FileHoldsFourPngsOfTheirSizes) {
  auto ico = ui::icoData();
  // Header and four entries: 6 + 4 x 16. The reads below need these bytes, so a shorter file stops
  // the test.
  ASSERT_GE(ico.size(), 70u);
  EXPECT_EQ(ico[2], 1);
  EXPECT_EQ(ico[4], 4);
  const int sizes[] = {16, 32, 48, 256};
  for (int i = 0; i < 4; i++) {
    const uint8_t* e = ico.data() + 6 + 16 * i;
    EXPECT_EQ(e[0], sizes[i] % 256);
    EXPECT_EQ(e[6], 32);  // bits per pixel
    // The top byte is cast before its shift because, as an int, 128 or more shifted by 24 would
    // reach the sign bit.
    uint32_t size = e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint32_t>(e[11]) << 24;
    uint32_t off = e[12] | e[13] << 8 | e[14] << 16 | static_cast<uint32_t>(e[15]) << 24;
    if (i == 0) {
      EXPECT_EQ(off, 70u);
    }
    auto img = ui::decodePNG(ico.subspan(off, size));
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->Width(), sizes[i]);
    EXPECT_EQ(img->Height(), sizes[i]);
  }
}

TEST(AppIcon, FirstEntryMustLieWithinTheFile) {
  auto good = ui::icoData();
  std::vector<uint8_t> bad(good.begin(), good.end());
  // Size of the first image made larger than what follows its offset.
  uint32_t big = static_cast<uint32_t>(bad.size());
  // Bytes 14 to 17 are the first entry's size (6 + 8). With the whole file's length there, an
  // image at offset 70 would end 70 bytes past the end.
  bad[14] = static_cast<uint8_t>(big);
  bad[15] = static_cast<uint8_t>(big >> 8);
  bad[16] = static_cast<uint8_t>(big >> 16);
  bad[17] = static_cast<uint8_t>(big >> 24);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<uint8_t> low(good.begin(), good.end());
  // Bytes 18 to 21 are the offset (6 + 12); 10 falls inside the 70 bytes of header and entries.
  low[18] = 10;  // offset inside the header
  low[19] = low[20] = low[21] = 0;
  const Case cases[] = {{"past the end", bad}, {"offset in the header", low}, {"short", {0, 0, 1, 0}}};
  for (const auto& c : cases) {
    auto r = ui::iconImage(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "ico con offsets inválidos") << c.name;
  }
  auto ok = ui::iconImage();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Width(), 16);
}

}  // namespace
}  // namespace talvo::icons
