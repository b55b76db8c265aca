// The BMP decoder: stb_image with this format alone.
#define STBI_ONLY_BMP
#define IMAGE_STB_INFO ZVImageStbBmpInfo
#define IMAGE_STB_DECODE ZVImageStbBmpDecode
#define IMAGE_STB_WATCH_END
#include "render/image_stb_unit.h"
