// The TGA decoder: stb_image with this format alone.
#define STBI_ONLY_TGA
#define IMAGE_STB_INFO ZVImageStbTgaInfo
#define IMAGE_STB_DECODE ZVImageStbTgaDecode
#define IMAGE_STB_WATCH_END
#include "render/image_stb_unit.h"
