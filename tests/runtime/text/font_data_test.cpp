// The embedded font data: every prepared file is in the executable whole, and the licences ship
// beside the build.
#include "text/text_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace zv;

namespace {

// Opening at the end makes tellg the file size, and the read then fills the buffer from offset 0.
// A missing file gives an empty vector, as does an empty one.
std::vector<u8> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<u8> bytes((size_t)in.tellg());
  in.seekg(0);
  in.read((char*)bytes.data(), (std::streamsize)bytes.size());
  return bytes;
}

// A file name under ZV_FONTS_DIR, with the embedded bytes and size that must equal it.
struct EmbeddedFile {
  const char* file;
  const u8* bytes;
  u64 size;
};

// Every embedded blob must equal its prepared file byte for byte.
TEST(FontData, EmbeddedBlobsEqualThePreparedFiles) {
  const EmbeddedFile files[] = {
      {"database.txt", data_database_txt, data_database_txt_size},
      {"Ombrine-Variable.ttf", data_Ombrine_Variable_ttf, data_Ombrine_Variable_ttf_size},
      {"Ombrine-Variable-Italic.ttf", data_Ombrine_Variable_Italic_ttf,
       data_Ombrine_Variable_Italic_ttf_size},
      {"JetBrainsMono-Regular.ttf", data_JetBrainsMono_wght__ttf,
       data_JetBrainsMono_wght__ttf_size},
      {"JetBrainsMono-Italic.ttf", data_JetBrainsMono_Italic_wght__ttf,
       data_JetBrainsMono_Italic_wght__ttf_size},
      {"NotoSansDevanagari.ttf", data_NotoSansDevanagari_wdth_wght__ttf,
       data_NotoSansDevanagari_wdth_wght__ttf_size},
      {"NotoSansSC.otf", data_NotoSansSC_wdth_wght__ttf, data_NotoSansSC_wdth_wght__ttf_size},
  };
  for (const EmbeddedFile& f : files) {
    SCOPED_TRACE(f.file);
    std::vector<u8> prepared = ReadFile(std::string(ZV_FONTS_DIR) + "/" + f.file);
    ASSERT_FALSE(prepared.empty());
    // Sizes are compared before memcmp, so memcmp never reads past either buffer.
    ASSERT_EQ(f.size, prepared.size());
    EXPECT_EQ(0, memcmp(f.bytes, prepared.data(), prepared.size()));
  }
}

// Each licence must exist and exceed 1000 bytes; std::filesystem::file_size throws on a missing
// file, which fails the test.
TEST(FontData, LicencesShipWithTheBuild) {
  for (const char* name :
       {"inter-ui-LICENSE.txt", "noto-sans-devanagari-LICENSE.txt",
        "fonts-jetbrains-mono-copyright.txt", "fonts-noto-cjk-copyright.txt", "Apache-2.0.txt"}) {
    SCOPED_TRACE(name);
    std::string path = std::string(ZV_FONT_LICENSES_DIR) + "/" + name;
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
  }
  // The first 200 bytes of the Inter licence must name the Open Font License.
  EXPECT_NE(
      std::string(
          (const char*)ReadFile(std::string(ZV_FONT_LICENSES_DIR) + "/inter-ui-LICENSE.txt").data(),
          200)
          .find("Open Font License"),
      std::string::npos);
}

} // namespace
