// The PNG decoder: stb_image with this format alone.
#define STBI_ONLY_PNG
#define IMAGE_STB_INFO ImageStbPngInfo
#define IMAGE_STB_DECODE ImageStbPngDecode
#include "render/image_stb_unit.h"
