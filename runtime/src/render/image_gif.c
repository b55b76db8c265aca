// The GIF decoder (first frame): stb_image with this format alone.
#define STBI_ONLY_GIF
#define IMAGE_STB_INFO ZVImageStbGifInfo
#define IMAGE_STB_DECODE ZVImageStbGifDecode
#define IMAGE_STB_WATCH_END
#include "render/image_stb_unit.h"
