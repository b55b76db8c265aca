// The PNG decoder: stb_image with this format alone.
#define STBI_ONLY_PNG
#define IMAGE_STB_INFO ZVImageStbPngInfo
#define IMAGE_STB_DECODE ZVImageStbPngDecode
#include "render/image_stb_unit.h"
