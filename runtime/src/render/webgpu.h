// The part of Dawn's WebGPU C interface the renderer calls, declared from the library's measured
// binary interface (libwebgpu_wrapper.so of bun-webgpu-linux-x64 0.1.7, no SONAME, x86-64 System
// V). Every record is trivially copyable, so records passed by value travel in registers or on the
// stack exactly as the library expects; the static_asserts pin sizes and the offsets we write.
// Default member initializers are the library's "not specified" values: zero is not always one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <type_traits>

namespace zv {

// The "not given" length of a WGPUStringView: the library reads the data up to its NUL. A view
// built as {"main"} keeps this default and names the entry point "main".
constexpr size_t WGPU_STRLEN = SIZE_MAX;
// A size meaning "from the offset to the end of the buffer". WGPUBindGroupEntry.size starts at
// this value, so an entry that sets only the buffer binds all of it.
constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;
// The mapped-range form of "to the end". It is size_t rather than uint64_t because
// wgpuBufferGetMappedRange and wgpuBufferGetConstMappedRange take size_t sizes.
constexpr size_t WGPU_WHOLE_MAP_SIZE = SIZE_MAX;
// The default depthSlice of a colour attachment. A 2D target must leave it at this value; only 3D
// targets name a slice.
constexpr uint32_t WGPU_DEPTH_SLICE_UNDEFINED = UINT32_MAX;
// With this count, a texture view covers every mip level from baseMipLevel to the last.
constexpr uint32_t WGPU_MIP_LEVEL_COUNT_UNDEFINED = UINT32_MAX;
// With this count, a texture view covers every array layer from baseArrayLayer to the last.
constexpr uint32_t WGPU_ARRAY_LAYER_COUNT_UNDEFINED = UINT32_MAX;
// The default bytesPerRow and rowsPerImage of WGPUTexelCopyBufferLayout. A copy of more than one
// row needs bytesPerRow set explicitly.
constexpr uint32_t WGPU_COPY_STRIDE_UNDEFINED = UINT32_MAX;
// WGPULimits fills every field with one of these two values. A required-limits record that sets
// one field therefore asks for nothing on all the others.
constexpr uint32_t WGPU_LIMIT_U32_UNDEFINED = UINT32_MAX;
constexpr uint64_t WGPU_LIMIT_U64_UNDEFINED = UINT64_MAX;

typedef uint32_t WGPUBool; // 4 bytes: a C++ bool in its place would move every later field
// Every flag set is 64 bits wide. A flags field that follows a 4-byte field gets 4 bytes of
// padding first, so WGPUBindGroupLayoutEntry.visibility sits at 16, not 12.
typedef uint64_t WGPUFlags;

// Each handle is a pointer to its own incomplete struct, so passing a texture where a texture view
// is expected fails to compile. Null is the "no object" value that the defaults below use.
#define WGPU_HANDLE(name) typedef struct name##Impl* name
WGPU_HANDLE(WGPUAdapter);
WGPU_HANDLE(WGPUBindGroup);
WGPU_HANDLE(WGPUBindGroupLayout);
WGPU_HANDLE(WGPUBuffer);
WGPU_HANDLE(WGPUCommandBuffer);
WGPU_HANDLE(WGPUCommandEncoder);
WGPU_HANDLE(WGPUDevice);
WGPU_HANDLE(WGPUInstance);
WGPU_HANDLE(WGPUPipelineLayout);
WGPU_HANDLE(WGPUQuerySet);
WGPU_HANDLE(WGPUQueue);
WGPU_HANDLE(WGPURenderPassEncoder);
WGPU_HANDLE(WGPURenderPipeline);
WGPU_HANDLE(WGPUSampler);
WGPU_HANDLE(WGPUShaderModule);
WGPU_HANDLE(WGPUSurface);
WGPU_HANDLE(WGPUTexture);
WGPU_HANDLE(WGPUTextureView);
#undef WGPU_HANDLE

// ---- Enumerations (4 bytes each) and flags (8 bytes each): the values the runtime uses.

enum WGPUSType : uint32_t {
  // sType tells the library which record follows a WGPUChainedStruct. Two chained records are
  // declared: WGSL source, chained to a shader module descriptor, and an Xlib window, chained to a
  // surface descriptor.
  WGPUSType_ShaderSourceWGSL = 0x2,
  WGPUSType_SurfaceSourceXlibWindow = 0x6,
};
// In a texture view descriptor, Undefined (0) takes the texture's own format. R8Unorm stores one
// byte per texel; the Srgb variants convert from sRGB on read and to sRGB on write.
enum WGPUTextureFormat : uint32_t {
  WGPUTextureFormat_Undefined = 0x0,
  WGPUTextureFormat_R8Unorm = 0x1,
  WGPUTextureFormat_RGBA8Unorm = 0x12,
  WGPUTextureFormat_RGBA8UnormSrgb = 0x13,
  WGPUTextureFormat_BGRA8Unorm = 0x17,
  WGPUTextureFormat_BGRA8UnormSrgb = 0x18,
};
// Undefined is the default in WGPUSurfaceConfiguration and lets the library pick a mode. Fifo is
// the mode every surface must support.
enum WGPUPresentMode : uint32_t {
  WGPUPresentMode_Undefined = 0,
  WGPUPresentMode_Fifo = 1,
  WGPUPresentMode_FifoRelaxed = 2,
  WGPUPresentMode_Immediate = 3,
  WGPUPresentMode_Mailbox = 4,
};
// Auto, the configuration default, lets the library choose how window alpha is composited. Opaque
// ignores it.
enum WGPUCompositeAlphaMode : uint32_t {
  WGPUCompositeAlphaMode_Auto = 0,
  WGPUCompositeAlphaMode_Opaque = 1,
};
enum WGPUCallbackMode : uint32_t { // no enumerator is 0: always set it
  WGPUCallbackMode_WaitAnyOnly = 1,
  WGPUCallbackMode_AllowProcessEvents = 2,
  WGPUCallbackMode_AllowSpontaneous = 3,
};
// A result of wgpuInstanceWaitAny. Success means at least one of the futures completed and had its
// completed field set.
enum WGPUWaitStatus : uint32_t {
  WGPUWaitStatus_Success = 1,
  WGPUWaitStatus_TimedOut = 2,
  WGPUWaitStatus_Error = 3,
};
// None of these status enumerations start at 0. A status variable that is still zero-filled holds
// no listed value, which tells "not reported yet" apart from every real outcome.
enum WGPURequestAdapterStatus : uint32_t {
  WGPURequestAdapterStatus_Success = 1,
  WGPURequestAdapterStatus_CallbackCancelled = 2,
  WGPURequestAdapterStatus_Unavailable = 3,
  WGPURequestAdapterStatus_Error = 4,
};
enum WGPURequestDeviceStatus : uint32_t {
  WGPURequestDeviceStatus_Success = 1,
  WGPURequestDeviceStatus_CallbackCancelled = 2,
  WGPURequestDeviceStatus_Error = 3,
};
// The reason passed to the device-lost callback. Destroyed follows wgpuDeviceDestroy;
// CallbackCancelled means the callback ran without the device actually being lost.
enum WGPUDeviceLostReason : uint32_t {
  WGPUDeviceLostReason_Unknown = 1,
  WGPUDeviceLostReason_Destroyed = 2,
  WGPUDeviceLostReason_CallbackCancelled = 3,
  WGPUDeviceLostReason_FailedCreation = 4,
};
// NoError is 1, not 0. A zero-initialised error type therefore matches none of these values.
enum WGPUErrorType : uint32_t {
  WGPUErrorType_NoError = 1,
  WGPUErrorType_Validation = 2,
  WGPUErrorType_OutOfMemory = 3,
  WGPUErrorType_Internal = 4,
  WGPUErrorType_Unknown = 5,
};
// The argument to wgpuDevicePushErrorScope. A scope catches only errors of its own filter; all
// other errors pass to outer scopes or to the uncaptured-error callback.
enum WGPUErrorFilter : uint32_t {
  WGPUErrorFilter_Validation = 1,
  WGPUErrorFilter_OutOfMemory = 2,
  WGPUErrorFilter_Internal = 3,
};
// Undefined, the default in WGPURequestAdapterOptions, lets the library choose the backend. Null
// is a backend that does no GPU work.
enum WGPUBackendType : uint32_t {
  WGPUBackendType_Undefined = 0,
  WGPUBackendType_Null = 1,
  WGPUBackendType_WebGPU = 2,
  WGPUBackendType_D3D11 = 3,
  WGPUBackendType_D3D12 = 4,
  WGPUBackendType_Metal = 5,
  WGPUBackendType_Vulkan = 6,
  WGPUBackendType_OpenGL = 7,
  WGPUBackendType_OpenGLES = 8,
};
enum WGPUAdapterType : uint32_t {
  WGPUAdapterType_DiscreteGPU = 1,
  WGPUAdapterType_IntegratedGPU = 2,
  WGPUAdapterType_CPU = 3,
  WGPUAdapterType_Unknown = 4,
};
// Only the zero values are declared: the runtime leaves these fields at their defaults.
enum WGPUFeatureLevel : uint32_t { WGPUFeatureLevel_Undefined = 0 };
enum WGPUPowerPreference : uint32_t { WGPUPowerPreference_Undefined = 0 };
enum WGPUFeatureName : uint32_t {
  // A library feature under which the device serialises calls made on it from several threads. It
  // is checked with wgpuAdapterHasFeature and asked for through
  // WGPUDeviceDescriptor.requiredFeatures.
  WGPUFeatureName_ImplicitDeviceSynchronization = 0x50004,
};
// Returned by the getters. On Error, the output record is not filled and must not be read.
enum WGPUStatus : uint32_t {
  WGPUStatus_Success = 1,
  WGPUStatus_Error = 2,
};
// SuccessSuboptimal still gives a texture that can be drawn this frame. After Outdated or Lost,
// the surface has to be configured again before it can give another texture.
enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
  WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
  WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
  WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
  WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
  WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
  WGPUSurfaceGetCurrentTextureStatus_Error = 6,
};
enum WGPUQueueWorkDoneStatus : uint32_t {
  WGPUQueueWorkDoneStatus_Success = 1,
  WGPUQueueWorkDoneStatus_CallbackCancelled = 2,
  WGPUQueueWorkDoneStatus_Error = 3,
};
enum WGPUMapAsyncStatus : uint32_t {
  WGPUMapAsyncStatus_Success = 1,
  WGPUMapAsyncStatus_CallbackCancelled = 2,
  WGPUMapAsyncStatus_Error = 3,
  WGPUMapAsyncStatus_Aborted = 4,
};
enum WGPUCompilationInfoRequestStatus : uint32_t {
  WGPUCompilationInfoRequestStatus_Success = 1,
  WGPUCompilationInfoRequestStatus_CallbackCancelled = 2,
};
enum WGPUCompilationMessageType : uint32_t {
  WGPUCompilationMessageType_Error = 1,
  WGPUCompilationMessageType_Warning = 2,
  WGPUCompilationMessageType_Info = 3,
};
enum WGPUPopErrorScopeStatus : uint32_t {
  WGPUPopErrorScopeStatus_Success = 1,
  WGPUPopErrorScopeStatus_CallbackCancelled = 2,
  WGPUPopErrorScopeStatus_Error = 3,
};
// Only 2D is declared. A texture descriptor left at Undefined (0) does not name a dimension.
enum WGPUTextureDimension : uint32_t {
  WGPUTextureDimension_Undefined = 0,
  WGPUTextureDimension_2D = 2,
};
// 2DArray lets one binding sample several layers; 2D binds a single layer.
enum WGPUTextureViewDimension : uint32_t {
  WGPUTextureViewDimension_Undefined = 0,
  WGPUTextureViewDimension_2D = 2,
  WGPUTextureViewDimension_2DArray = 3,
};
// All covers every aspect of the texture; for a colour format that is its only one.
enum WGPUTextureAspect : uint32_t {
  WGPUTextureAspect_Undefined = 0,
  WGPUTextureAspect_All = 1,
};
// Here Undefined is 1 and BindingNotUsed is 0. A layout meant to be used must set its type
// explicitly: Float for a sampled texture, Filtering for a filtering sampler, Uniform for a
// buffer.
enum WGPUTextureSampleType : uint32_t {
  WGPUTextureSampleType_BindingNotUsed = 0,
  WGPUTextureSampleType_Undefined = 1,
  WGPUTextureSampleType_Float = 2,
  WGPUTextureSampleType_UnfilterableFloat = 3,
};
enum WGPUSamplerBindingType : uint32_t {
  WGPUSamplerBindingType_BindingNotUsed = 0,
  WGPUSamplerBindingType_Undefined = 1,
  WGPUSamplerBindingType_Filtering = 2,
  WGPUSamplerBindingType_NonFiltering = 3,
};
enum WGPUBufferBindingType : uint32_t {
  WGPUBufferBindingType_BindingNotUsed = 0,
  WGPUBufferBindingType_Undefined = 1,
  WGPUBufferBindingType_Uniform = 2,
  WGPUBufferBindingType_Storage = 3,
  WGPUBufferBindingType_ReadOnlyStorage = 4,
};
enum WGPUStorageTextureAccess : uint32_t { WGPUStorageTextureAccess_BindingNotUsed = 0 };
// With ClampToEdge, coordinates outside [0, 1] reuse the edge texel instead of wrapping to the
// opposite side, as Repeat does.
enum WGPUAddressMode : uint32_t {
  WGPUAddressMode_Undefined = 0,
  WGPUAddressMode_ClampToEdge = 1,
  WGPUAddressMode_Repeat = 2,
};
// Nearest takes a single texel. Linear blends the four nearest texels by distance, so a sample
// halfway between a texel of 0 and one of 1 reads 0.5.
enum WGPUFilterMode : uint32_t {
  WGPUFilterMode_Undefined = 0,
  WGPUFilterMode_Nearest = 1,
  WGPUFilterMode_Linear = 2,
};
enum WGPUMipmapFilterMode : uint32_t {
  WGPUMipmapFilterMode_Undefined = 0,
  WGPUMipmapFilterMode_Nearest = 1,
  WGPUMipmapFilterMode_Linear = 2,
};
enum WGPUCompareFunction : uint32_t { WGPUCompareFunction_Undefined = 0 };
// A TriangleList takes three vertices per triangle, so a quad costs 6 vertices. A TriangleStrip
// shares edges, so a quad costs 4.
enum WGPUPrimitiveTopology : uint32_t {
  WGPUPrimitiveTopology_Undefined = 0,
  WGPUPrimitiveTopology_TriangleList = 4,
  WGPUPrimitiveTopology_TriangleStrip = 5,
};
// stripIndexFormat may be set only for strip topologies drawn with an index buffer; otherwise it
// stays Undefined.
enum WGPUIndexFormat : uint32_t {
  WGPUIndexFormat_Undefined = 0,
  WGPUIndexFormat_Uint16 = 1,
  WGPUIndexFormat_Uint32 = 2,
};
// With cullMode None, the front face decides nothing, since triangles of both windings are drawn.
enum WGPUFrontFace : uint32_t {
  WGPUFrontFace_Undefined = 0,
  WGPUFrontFace_CCW = 1,
  WGPUFrontFace_CW = 2,
};
enum WGPUCullMode : uint32_t {
  WGPUCullMode_Undefined = 0,
  WGPUCullMode_None = 1,
};
// Unorm8x4 reads four bytes as floats in [0, 1]: byte 255 gives 1.0 and 128 gives about 0.502.
// Sizes: Unorm8x4 4 bytes, Float32 4, Float32x2 8, Float32x4 16, Uint32 4.
enum WGPUVertexFormat : uint32_t {
  WGPUVertexFormat_Unorm8x4 = 0x9,
  WGPUVertexFormat_Float32 = 0x1C,
  WGPUVertexFormat_Float32x2 = 0x1D,
  WGPUVertexFormat_Float32x4 = 0x1F,
  WGPUVertexFormat_Uint32 = 0x20,
};
// Vertex advances the buffer once per vertex; Instance advances it once per instance of a draw.
enum WGPUVertexStepMode : uint32_t {
  WGPUVertexStepMode_Undefined = 0,
  WGPUVertexStepMode_Vertex = 1,
  WGPUVertexStepMode_Instance = 2,
};
// Colour and alpha each name a source factor and a destination factor. With SrcAlpha and
// OneMinusSrcAlpha, the result is src·a + dst·(1−a), so a source alpha of 0.25 keeps 75% of what
// was there.
enum WGPUBlendFactor : uint32_t {
  WGPUBlendFactor_Undefined = 0,
  WGPUBlendFactor_Zero = 1,
  WGPUBlendFactor_One = 2,
  WGPUBlendFactor_SrcAlpha = 5,
  WGPUBlendFactor_OneMinusSrcAlpha = 6,
};
enum WGPUBlendOperation : uint32_t {
  WGPUBlendOperation_Undefined = 0,
  WGPUBlendOperation_Add = 1,
};
// Load keeps the attachment's earlier contents. Clear first fills it with clearValue. Undefined is
// not accepted on a colour attachment.
enum WGPULoadOp : uint32_t {
  WGPULoadOp_Undefined = 0,
  WGPULoadOp_Load = 1,
  WGPULoadOp_Clear = 2,
};
// Store keeps what the pass drew; Discard lets the library drop it after the pass.
enum WGPUStoreOp : uint32_t {
  WGPUStoreOp_Undefined = 0,
  WGPUStoreOp_Store = 1,
  WGPUStoreOp_Discard = 2,
};
// False is 0 here. A zero-filled optional bool therefore means False, not Undefined.
enum WGPUOptionalBool : uint32_t {
  WGPUOptionalBool_False = 0,
  WGPUOptionalBool_True = 1,
  WGPUOptionalBool_Undefined = 2,
};
enum WGPULoggingType : uint32_t {
  WGPULoggingType_Verbose = 1,
  WGPULoggingType_Info = 2,
  WGPULoggingType_Warning = 3,
  WGPULoggingType_Error = 4,
};

// Flags combine with |. A vertex buffer that the queue also writes is Vertex | CopyDst = 0x20 |
// 0x8 = 0x28.
typedef WGPUFlags WGPUBufferUsage;
constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 0x1;
constexpr WGPUBufferUsage WGPUBufferUsage_MapWrite = 0x2;
constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x4;
constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x8;
constexpr WGPUBufferUsage WGPUBufferUsage_Index = 0x10;
constexpr WGPUBufferUsage WGPUBufferUsage_Vertex = 0x20;
constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 0x40;
constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 0x80;
// A texture written by wgpuQueueWriteTexture and sampled in a shader is CopyDst | TextureBinding =
// 0x2 | 0x4 = 0x6.
typedef WGPUFlags WGPUTextureUsage;
constexpr WGPUTextureUsage WGPUTextureUsage_CopySrc = 0x1;
constexpr WGPUTextureUsage WGPUTextureUsage_CopyDst = 0x2;
constexpr WGPUTextureUsage WGPUTextureUsage_TextureBinding = 0x4;
constexpr WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 0x10;
// Used for WGPUBindGroupLayoutEntry.visibility. A binding read by both stages is Vertex | Fragment
// = 0x3.
typedef WGPUFlags WGPUShaderStage;
constexpr WGPUShaderStage WGPUShaderStage_Vertex = 0x1;
constexpr WGPUShaderStage WGPUShaderStage_Fragment = 0x2;
// The bits are red 0x1, green 0x2, blue 0x4 and alpha 0x8, so All (0xF) writes every channel.
typedef WGPUFlags WGPUColorWriteMask;
constexpr WGPUColorWriteMask WGPUColorWriteMask_All = 0xF;
// The mode given to wgpuBufferMapAsync. It has to match the buffer's MapRead or MapWrite usage.
typedef WGPUFlags WGPUMapMode;
constexpr WGPUMapMode WGPUMapMode_Read = 0x1;
constexpr WGPUMapMode WGPUMapMode_Write = 0x2;

// ---- Basic records.

// Dawn's strings carry their length; "not given" is {NULL, WGPU_STRLEN}, {NULL, 0} is empty.
struct WGPUStringView {
  // The default is "not given" ({null, WGPU_STRLEN}), not the empty string ({null, 0}).
  const char* data = nullptr;
  size_t length = WGPU_STRLEN;
};
// The length of a string Dawn hands out, for "%.*s": explicit, though "not given" means "up to
// the NUL".
inline int WGPUStringViewLength(WGPUStringView view) {
  // Null data gives 0 whatever the length, so both the "not given" and the empty view print as
  // nothing, and strlen is never handed null.
  if (!view.data) return 0;
  // {"abc", WGPU_STRLEN} gives 3 from strlen; {"abcdef", 2} gives 2 from the stored length. The
  // result is cast to int because a "%.*s" precision is an int.
  return (int)(view.length == WGPU_STRLEN ? __builtin_strlen(view.data) : view.length);
}
// Extension records begin with this header. The library walks next and reads sType to learn each
// record's type. sType has no default, so every chained record must set it; the two chained
// records below do so in their initialisers.
struct WGPUChainedStruct {
  WGPUChainedStruct* next = nullptr;
  WGPUSType sType;
};
// The asynchronous calls return a future. Its id is what wgpuInstanceWaitAny waits on.
struct WGPUFuture {
  uint64_t id = 0;
};
// wgpuInstanceWaitAny writes completed for each future it was handed.
struct WGPUFutureWaitInfo {
  WGPUFuture future;
  WGPUBool completed = 0;
};
// Components are doubles; for a unorm target, 0 to 1 covers the whole range. The default is
// transparent black.
struct WGPUColor {
  double r = 0, g = 0, b = 0, a = 0;
};
// Height and depth default to 1, so a descriptor that sets only width and height, such as {256,
// 256}, gives a single-layer 256 × 256 texture.
struct WGPUExtent3D {
  uint32_t width = 0;
  uint32_t height = 1;
  uint32_t depthOrArrayLayers = 1;
};
struct WGPUOrigin3D {
  uint32_t x = 0, y = 0, z = 0;
};

// ---- Callbacks: plain C functions, user data last, strings readable only during the call.

typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1,
                                           void* userdata2);
// The device is usable only when the status is Success; the message explains any other status.
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1, void* userdata2);
// Runs once for each device that stops working. Its userdata come from
// WGPUDeviceDescriptor.deviceLostCallbackInfo.
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
// Runs for each error that no error scope on the device catches.
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1,
                                            void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message,
                                      void* userdata1, void* userdata2);
// Declared here so the callback typedef below can name the record before it is defined.
struct WGPUCompilationInfo;
typedef void (*WGPUCompilationInfoCallback)(WGPUCompilationInfoRequestStatus status,
                                            const WGPUCompilationInfo* compilationInfo,
                                            void* userdata1, void* userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                          WGPUStringView message, void* userdata1, void* userdata2);

// Every future-returning call takes a record with this one layout, so a single template serves
// them all. Only the callback's signature differs between them.
template <typename Callback> struct WGPUCallbackInfo {
  WGPUChainedStruct* nextInChain = nullptr;
  // With WaitAnyOnly, the default, the callback runs only inside wgpuInstanceWaitAny on the
  // returned future. AllowProcessEvents also runs it inside wgpuInstanceProcessEvents;
  // AllowSpontaneous may run it on any thread at any time.
  WGPUCallbackMode mode = WGPUCallbackMode_WaitAnyOnly;
  Callback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
typedef WGPUCallbackInfo<WGPURequestAdapterCallback> WGPURequestAdapterCallbackInfo;
typedef WGPUCallbackInfo<WGPURequestDeviceCallback> WGPURequestDeviceCallbackInfo;
typedef WGPUCallbackInfo<WGPUDeviceLostCallback> WGPUDeviceLostCallbackInfo;
typedef WGPUCallbackInfo<WGPUQueueWorkDoneCallback> WGPUQueueWorkDoneCallbackInfo;
typedef WGPUCallbackInfo<WGPUBufferMapCallback> WGPUBufferMapCallbackInfo;
typedef WGPUCallbackInfo<WGPUCompilationInfoCallback> WGPUCompilationInfoCallbackInfo;
typedef WGPUCallbackInfo<WGPUPopErrorScopeCallback> WGPUPopErrorScopeCallbackInfo;
// The uncaptured-error callback has no mode: the library calls it where the error arises.
struct WGPUUncapturedErrorCallbackInfo {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUUncapturedErrorCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};

// ---- Instance, adapter, device.

struct WGPUInstanceCapabilities {
  WGPUChainedStruct* nextInChain = nullptr;
  // Set this to 1 to let wgpuInstanceWaitAny take a timeout. timedWaitAnyMaxCount caps how many
  // futures one such call may wait on.
  WGPUBool timedWaitAnyEnable = 0;
  size_t timedWaitAnyMaxCount = 0;
};
struct WGPUInstanceDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUInstanceCapabilities capabilities;
};
struct WGPURequestAdapterOptions {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUFeatureLevel featureLevel = WGPUFeatureLevel_Undefined;
  WGPUPowerPreference powerPreference = WGPUPowerPreference_Undefined;
  WGPUBool forceFallbackAdapter = 0;
  WGPUBackendType backendType = WGPUBackendType_Undefined;
  // When set, the adapter found must be able to present to this surface.
  WGPUSurface compatibleSurface = nullptr;
};
// The library fills the four strings and keeps them. They stay readable until
// wgpuAdapterInfoFreeMembers is called on the record.
struct WGPUAdapterInfo {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType = WGPUBackendType_Undefined;
  WGPUAdapterType adapterType = (WGPUAdapterType)0;
  uint32_t vendorID = 0;
  uint32_t deviceID = 0;
  uint32_t subgroupMinSize = 0;
  uint32_t subgroupMaxSize = 0;
};
struct WGPULimits {
  WGPUChainedStruct* nextInChain = nullptr;
  uint32_t maxTextureDimension1D = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxTextureDimension2D = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxTextureDimension3D = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxTextureArrayLayers = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxBindGroups = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxBindGroupsPlusVertexBuffers = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxBindingsPerBindGroup = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxSampledTexturesPerShaderStage = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxSamplersPerShaderStage = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxStorageBuffersPerShaderStage = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxStorageTexturesPerShaderStage = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxUniformBuffersPerShaderStage = WGPU_LIMIT_U32_UNDEFINED;
  uint64_t maxUniformBufferBindingSize = WGPU_LIMIT_U64_UNDEFINED;
  uint64_t maxStorageBufferBindingSize = WGPU_LIMIT_U64_UNDEFINED;
  uint32_t minUniformBufferOffsetAlignment = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t minStorageBufferOffsetAlignment = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxVertexBuffers = WGPU_LIMIT_U32_UNDEFINED;
  uint64_t maxBufferSize = WGPU_LIMIT_U64_UNDEFINED;
  uint32_t maxVertexAttributes = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxVertexBufferArrayStride = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxInterStageShaderVariables = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxColorAttachments = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxColorAttachmentBytesPerSample = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxComputeWorkgroupStorageSize = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxComputeInvocationsPerWorkgroup = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxComputeWorkgroupSizeX = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxComputeWorkgroupSizeY = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxComputeWorkgroupSizeZ = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxComputeWorkgroupsPerDimension = WGPU_LIMIT_U32_UNDEFINED;
  uint32_t maxImmediateSize = WGPU_LIMIT_U32_UNDEFINED;
};
struct WGPUQueueDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUDeviceDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t requiredFeatureCount = 0;
  const WGPUFeatureName* requiredFeatures = nullptr;
  // Null asks only for the default limits.
  const WGPULimits* requiredLimits = nullptr;
  WGPUQueueDescriptor defaultQueue;
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

// ---- Shader modules.

struct WGPUShaderModuleDescriptor {
  // The code does not sit in this record: a WGPUShaderSourceWGSL chained through nextInChain
  // carries it.
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUShaderSourceWGSL {
  // The header comes ready with its sType, so only code needs filling before the record is
  // chained.
  WGPUChainedStruct chain = {nullptr, WGPUSType_ShaderSourceWGSL};
  WGPUStringView code;
};
struct WGPUCompilationMessage {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView message;
  WGPUCompilationMessageType type = (WGPUCompilationMessageType)0;
  uint64_t lineNum = 0;
  uint64_t linePos = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
struct WGPUCompilationInfo {
  WGPUChainedStruct* nextInChain = nullptr;
  size_t messageCount = 0;
  const WGPUCompilationMessage* messages = nullptr;
};

// ---- Bind groups and layouts. Exactly one of an entry's four layouts is used; the others stay
// zero, which is "binding not used" (unlike the stand-alone defaults).

struct WGPUBufferBindingLayout {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUBufferBindingType type = WGPUBufferBindingType_BindingNotUsed;
  WGPUBool hasDynamicOffset = 0;
  uint64_t minBindingSize = 0;
};
struct WGPUSamplerBindingLayout {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUSamplerBindingType type = WGPUSamplerBindingType_BindingNotUsed;
};
struct WGPUTextureBindingLayout {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUTextureSampleType sampleType = WGPUTextureSampleType_BindingNotUsed;
  WGPUTextureViewDimension viewDimension = WGPUTextureViewDimension_Undefined;
  WGPUBool multisampled = 0;
};
struct WGPUStorageTextureBindingLayout {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStorageTextureAccess access = WGPUStorageTextureAccess_BindingNotUsed;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  WGPUTextureViewDimension viewDimension = WGPUTextureViewDimension_Undefined;
};
// Exactly one of the four sub-layouts names a type; binding must match the shader's @binding in
// that group.
struct WGPUBindGroupLayoutEntry {
  WGPUChainedStruct* nextInChain = nullptr;
  uint32_t binding = 0;
  WGPUShaderStage visibility = 0;
  // 0 means the binding is a single resource, not an array.
  uint32_t bindingArraySize = 0;
  WGPUBufferBindingLayout buffer;
  WGPUSamplerBindingLayout sampler;
  WGPUTextureBindingLayout texture;
  WGPUStorageTextureBindingLayout storageTexture;
};
struct WGPUBindGroupLayoutDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t entryCount = 0;
  const WGPUBindGroupLayoutEntry* entries = nullptr;
};
// Only the member matching the layout entry is set: buffer with offset and size, sampler, or
// textureView. The other members stay null.
struct WGPUBindGroupEntry {
  WGPUChainedStruct* nextInChain = nullptr;
  uint32_t binding = 0;
  WGPUBuffer buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = WGPU_WHOLE_SIZE;
  WGPUSampler sampler = nullptr;
  WGPUTextureView textureView = nullptr;
};
struct WGPUBindGroupDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUBindGroupLayout layout = nullptr;
  size_t entryCount = 0;
  const WGPUBindGroupEntry* entries = nullptr;
};
struct WGPUPipelineLayoutDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t bindGroupLayoutCount = 0;
  const WGPUBindGroupLayout* bindGroupLayouts = nullptr;
  // The number of bytes of immediate data the pipeline takes; 0 means none.
  uint32_t immediateSize = 0;
};

// ---- Render pipelines.

struct WGPUConstantEntry {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView key;
  double value = 0;
};
struct WGPUVertexAttribute {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUVertexFormat format = (WGPUVertexFormat)0;
  uint64_t offset = 0;
  // Must match the @location of the vertex shader input that this attribute feeds.
  uint32_t shaderLocation = 0;
};
struct WGPUVertexBufferLayout {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUVertexStepMode stepMode = WGPUVertexStepMode_Undefined;
  // Bytes from one vertex to the next. A Float32x2 position, a Float32x2 texture coordinate and a
  // Unorm8x4 colour packed together give 8 + 8 + 4 = 20.
  uint64_t arrayStride = 0;
  size_t attributeCount = 0;
  const WGPUVertexAttribute* attributes = nullptr;
};
struct WGPUVertexState {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUShaderModule module = nullptr;
  WGPUStringView entryPoint;
  size_t constantCount = 0;
  const WGPUConstantEntry* constants = nullptr;
  size_t bufferCount = 0;
  const WGPUVertexBufferLayout* buffers = nullptr;
};
struct WGPUPrimitiveState {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_Undefined;
  WGPUIndexFormat stripIndexFormat = WGPUIndexFormat_Undefined;
  WGPUFrontFace frontFace = WGPUFrontFace_Undefined;
  WGPUCullMode cullMode = WGPUCullMode_Undefined;
  WGPUBool unclippedDepth = 0;
};
struct WGPUMultisampleState {
  WGPUChainedStruct* nextInChain = nullptr;
  // One sample per pixel, with every sample enabled by the mask.
  uint32_t count = 1;
  uint32_t mask = UINT32_MAX;
  WGPUBool alphaToCoverageEnabled = 0;
};
struct WGPUBlendComponent {
  WGPUBlendOperation operation = WGPUBlendOperation_Undefined;
  WGPUBlendFactor srcFactor = WGPUBlendFactor_Undefined;
  WGPUBlendFactor dstFactor = WGPUBlendFactor_Undefined;
};
struct WGPUBlendState {
  WGPUBlendComponent color;
  WGPUBlendComponent alpha;
};
// A null blend writes the fragment's colour over the target as it is, with no blending.
struct WGPUColorTargetState {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  const WGPUBlendState* blend = nullptr;
  WGPUColorWriteMask writeMask = WGPUColorWriteMask_All;
};
struct WGPUFragmentState {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUShaderModule module = nullptr;
  WGPUStringView entryPoint;
  size_t constantCount = 0;
  const WGPUConstantEntry* constants = nullptr;
  size_t targetCount = 0;
  const WGPUColorTargetState* targets = nullptr;
};
struct WGPUDepthStencilState; // never used: declared for the descriptor's pointer only
struct WGPURenderPipelineDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUPipelineLayout layout = nullptr; // null: derived from the shaders
  WGPUVertexState vertex;
  WGPUPrimitiveState primitive;
  // Null means the pipeline has no depth or stencil attachment.
  const WGPUDepthStencilState* depthStencil = nullptr;
  WGPUMultisampleState multisample;
  const WGPUFragmentState* fragment = nullptr;
};

// ---- Samplers, textures, buffers, copies.

struct WGPUSamplerDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUAddressMode addressModeU = WGPUAddressMode_Undefined;
  WGPUAddressMode addressModeV = WGPUAddressMode_Undefined;
  WGPUAddressMode addressModeW = WGPUAddressMode_Undefined;
  WGPUFilterMode magFilter = WGPUFilterMode_Undefined;
  WGPUFilterMode minFilter = WGPUFilterMode_Undefined;
  WGPUMipmapFilterMode mipmapFilter = WGPUMipmapFilterMode_Undefined;
  float lodMinClamp = 0;
  // Only lodMaxClamp and maxAnisotropy are not zero by default: all mip levels can be reached, and
  // anisotropic filtering stays off.
  float lodMaxClamp = 32;
  WGPUCompareFunction compare = WGPUCompareFunction_Undefined;
  uint16_t maxAnisotropy = 1;
};
struct WGPUTextureDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUTextureUsage usage = 0;
  WGPUTextureDimension dimension = WGPUTextureDimension_Undefined;
  WGPUExtent3D size;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  // One mip level and one sample: a plain, non-multisampled texture.
  uint32_t mipLevelCount = 1;
  uint32_t sampleCount = 1;
  size_t viewFormatCount = 0;
  const WGPUTextureFormat* viewFormats = nullptr;
};
// Format and dimension left at Undefined take the texture's own, so a default descriptor views the
// whole texture as it is.
struct WGPUTextureViewDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  WGPUTextureViewDimension dimension = WGPUTextureViewDimension_Undefined;
  uint32_t baseMipLevel = 0;
  uint32_t mipLevelCount = WGPU_MIP_LEVEL_COUNT_UNDEFINED;
  uint32_t baseArrayLayer = 0;
  uint32_t arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  WGPUTextureAspect aspect = WGPUTextureAspect_Undefined;
  WGPUTextureUsage usage = 0;
};
struct WGPUBufferDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUBufferUsage usage = 0;
  uint64_t size = 0;
  // Creates the buffer already mapped, so its first contents can go in through
  // wgpuBufferGetMappedRange. size must then be a multiple of 4.
  WGPUBool mappedAtCreation = 0;
};
struct WGPUTexelCopyTextureInfo {
  WGPUTexture texture = nullptr;
  uint32_t mipLevel = 0;
  WGPUOrigin3D origin;
  WGPUTextureAspect aspect = WGPUTextureAspect_Undefined;
};
struct WGPUTexelCopyBufferLayout {
  uint64_t offset = 0;
  // For wgpuCommandEncoderCopyTextureToBuffer this must be a multiple of 256: a 100-texel RGBA8
  // row is 400 bytes and takes a stride of 512. wgpuQueueWriteTexture has no such rule.
  uint32_t bytesPerRow = WGPU_COPY_STRIDE_UNDEFINED;
  uint32_t rowsPerImage = WGPU_COPY_STRIDE_UNDEFINED;
};
struct WGPUTexelCopyBufferInfo {
  WGPUTexelCopyBufferLayout layout;
  WGPUBuffer buffer = nullptr;
};

// ---- Command encoding.

struct WGPUCommandEncoderDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUCommandBufferDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPURenderPassColorAttachment {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUTextureView view = nullptr;
  // Stays undefined for 2D views; only a 3D view takes a slice.
  uint32_t depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  WGPUTextureView resolveTarget = nullptr;
  // Both start at Undefined and must be set: a colour attachment does not accept Undefined.
  WGPULoadOp loadOp = WGPULoadOp_Undefined;
  WGPUStoreOp storeOp = WGPUStoreOp_Undefined;
  // Read only when loadOp is Clear.
  WGPUColor clearValue;
};
struct WGPURenderPassDepthStencilAttachment;
struct WGPUPassTimestampWrites;
struct WGPURenderPassDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t colorAttachmentCount = 0;
  const WGPURenderPassColorAttachment* colorAttachments = nullptr;
  const WGPURenderPassDepthStencilAttachment* depthStencilAttachment = nullptr;
  WGPUQuerySet occlusionQuerySet = nullptr;
  const WGPUPassTimestampWrites* timestampWrites = nullptr;
};

// ---- Surfaces.

struct WGPUSurfaceDescriptor {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUSurfaceSourceXlibWindow {
  WGPUChainedStruct chain = {nullptr, WGPUSType_SurfaceSourceXlibWindow};
  // The display and window must stay valid while the surface made from them lives.
  void* display = nullptr; // an Xlib Display*
  uint64_t window = 0;
};
// The library fills the three arrays and keeps them until wgpuSurfaceCapabilitiesFreeMembers is
// called on the record.
struct WGPUSurfaceCapabilities {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUTextureUsage usages = 0;
  size_t formatCount = 0;
  const WGPUTextureFormat* formats = nullptr;
  size_t presentModeCount = 0;
  const WGPUPresentMode* presentModes = nullptr;
  size_t alphaModeCount = 0;
  const WGPUCompositeAlphaMode* alphaModes = nullptr;
};
struct WGPUSurfaceConfiguration {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUDevice device = nullptr;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  // RenderAttachment, the default, lets a frame's texture be a render target. Other uses must
  // appear in the capabilities' usages.
  WGPUTextureUsage usage = WGPUTextureUsage_RenderAttachment;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t viewFormatCount = 0;
  const WGPUTextureFormat* viewFormats = nullptr;
  WGPUCompositeAlphaMode alphaMode = WGPUCompositeAlphaMode_Auto;
  WGPUPresentMode presentMode = WGPUPresentMode_Undefined;
};
struct WGPUSurfaceTexture {
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUTexture texture = nullptr;
  // Starts as 0, which is no listed status, so a record that the library never filled cannot read
  // as success.
  WGPUSurfaceGetCurrentTextureStatus status = (WGPUSurfaceGetCurrentTextureStatus)0;
};

// ---- Layout checks: the measured sizes, and the offsets of fields whose place is easy to get
// wrong (after padding, or where an older interface had them elsewhere).

#define WGPU_CHECK_SIZE(type, size)                                                                \
  static_assert(sizeof(type) == (size), #type " size");                                            \
  static_assert(std::is_trivially_copyable_v<type>, #type " must stay trivially copyable")
// 8 for the pointer and 8 for the size_t.
WGPU_CHECK_SIZE(WGPUStringView, 16);
// The pointer takes 8 bytes and sType 4, and 4 bytes of padding round the record up to 8-byte
// alignment.
WGPU_CHECK_SIZE(WGPUChainedStruct, 16);
WGPU_CHECK_SIZE(WGPUFuture, 8);
WGPU_CHECK_SIZE(WGPUFutureWaitInfo, 16);
WGPU_CHECK_SIZE(WGPUColor, 32);
WGPU_CHECK_SIZE(WGPUExtent3D, 12);
WGPU_CHECK_SIZE(WGPUOrigin3D, 12);
// next at 0, mode at 8, 4 bytes of padding, callback at 16, userdata1 at 24 and userdata2 at 32,
// giving 40. The other callback-info typedefs share this layout.
WGPU_CHECK_SIZE(WGPURequestAdapterCallbackInfo, 40);
// No mode field, so callback comes straight after next, at 8 (checked below); the two userdata
// follow at 16 and 24.
WGPU_CHECK_SIZE(WGPUUncapturedErrorCallbackInfo, 32);
// next 8, then timedWaitAnyEnable 4 plus 4 of padding, then the size_t count at 16.
WGPU_CHECK_SIZE(WGPUInstanceCapabilities, 24);
WGPU_CHECK_SIZE(WGPUInstanceDescriptor, 32);
WGPU_CHECK_SIZE(WGPURequestAdapterOptions, 32);
// next 8, four string views 64, backendType at 72, adapterType at 76, then four uint32s from 80 to
// 96.
WGPU_CHECK_SIZE(WGPUAdapterInfo, 96);
// next 8, fourteen uint32s to 64, two uint64s to 80, then five uint32s to 100. These are padded to
// 96 before maxBufferSize (offset checked below), then ten more uint32s end at 152.
WGPU_CHECK_SIZE(WGPULimits, 152);
WGPU_CHECK_SIZE(WGPUQueueDescriptor, 24);
// next 8, label to 24, feature count and pointer to 40, requiredLimits 8, defaultQueue 24 from 48,
// device-lost info 40 from 72, uncaptured-error info 32 from 112: 144.
WGPU_CHECK_SIZE(WGPUDeviceDescriptor, 144);
WGPU_CHECK_SIZE(WGPUShaderModuleDescriptor, 24);
WGPU_CHECK_SIZE(WGPUShaderSourceWGSL, 32);
WGPU_CHECK_SIZE(WGPUCompilationInfo, 24);
// After next and message comes type at 24; 4 bytes of padding put lineNum at 32, followed by three
// more uint64s to 64.
WGPU_CHECK_SIZE(WGPUCompilationMessage, 64);
WGPU_CHECK_SIZE(WGPUBufferBindingLayout, 24);
WGPU_CHECK_SIZE(WGPUSamplerBindingLayout, 16);
WGPU_CHECK_SIZE(WGPUTextureBindingLayout, 24);
WGPU_CHECK_SIZE(WGPUStorageTextureBindingLayout, 24);
// binding sits at 8, then padding up to 8-byte visibility at 16. bindingArraySize is at 24 with 4
// bytes of padding, then the four sub-layouts of 24, 16, 24 and 24 bytes from 32.
WGPU_CHECK_SIZE(WGPUBindGroupLayoutEntry, 120);
WGPU_CHECK_SIZE(WGPUBindGroupLayoutDescriptor, 40);
WGPU_CHECK_SIZE(WGPUBindGroupEntry, 56);
WGPU_CHECK_SIZE(WGPUBindGroupDescriptor, 48);
WGPU_CHECK_SIZE(WGPUPipelineLayoutDescriptor, 48);
WGPU_CHECK_SIZE(WGPUConstantEntry, 32);
WGPU_CHECK_SIZE(WGPUVertexAttribute, 32);
WGPU_CHECK_SIZE(WGPUVertexBufferLayout, 40);
WGPU_CHECK_SIZE(WGPUVertexState, 64);
WGPU_CHECK_SIZE(WGPUPrimitiveState, 32);
WGPU_CHECK_SIZE(WGPUMultisampleState, 24);
WGPU_CHECK_SIZE(WGPUBlendComponent, 12);
WGPU_CHECK_SIZE(WGPUBlendState, 24);
WGPU_CHECK_SIZE(WGPUColorTargetState, 32);
WGPU_CHECK_SIZE(WGPUFragmentState, 64);
// next and label 24, layout to 32, vertex 64 to 96, primitive 32 to 128, depthStencil pointer to
// 136, multisample 24 to 160, fragment pointer to 168.
WGPU_CHECK_SIZE(WGPURenderPipelineDescriptor, 168);
// Six 4-byte enums from 24 to 48, the two floats at 48 and 52, compare at 56, maxAnisotropy 2
// bytes at 60, padded to 64.
WGPU_CHECK_SIZE(WGPUSamplerDescriptor, 64);
// size is three uint32s at 36, so format lands at 48 and the two counts at 52 and 56. Padding at
// 60 then aligns viewFormatCount to 64.
WGPU_CHECK_SIZE(WGPUTextureDescriptor, 80);
WGPU_CHECK_SIZE(WGPUTextureViewDescriptor, 64);
WGPU_CHECK_SIZE(WGPUBufferDescriptor, 48);
WGPU_CHECK_SIZE(WGPUTexelCopyTextureInfo, 32);
WGPU_CHECK_SIZE(WGPUTexelCopyBufferLayout, 16);
WGPU_CHECK_SIZE(WGPUTexelCopyBufferInfo, 24);
WGPU_CHECK_SIZE(WGPUCommandEncoderDescriptor, 24);
WGPU_CHECK_SIZE(WGPUCommandBufferDescriptor, 24);
// depthSlice at 16 is padded to 8 before resolveTarget at 24. loadOp and storeOp fill 32–40, and
// then the 32-byte clear colour makes 72.
WGPU_CHECK_SIZE(WGPURenderPassColorAttachment, 72);
WGPU_CHECK_SIZE(WGPURenderPassDescriptor, 64);
WGPU_CHECK_SIZE(WGPUSurfaceDescriptor, 24);
WGPU_CHECK_SIZE(WGPUSurfaceSourceXlibWindow, 32);
WGPU_CHECK_SIZE(WGPUSurfaceCapabilities, 64);
// format at 16 is padded before the 8-byte usage at 24. width and height are at 32 and 36, the
// view formats at 40 and 48, and alphaMode and presentMode fill the last 8 bytes.
WGPU_CHECK_SIZE(WGPUSurfaceConfiguration, 64);
WGPU_CHECK_SIZE(WGPUSurfaceTexture, 24);
#undef WGPU_CHECK_SIZE

static_assert(offsetof(WGPURequestAdapterCallbackInfo, callback) == 16);
static_assert(offsetof(WGPUUncapturedErrorCallbackInfo, callback) == 8);
// capabilities starts at 8, and its bool sits 8 bytes into it, so the bool lies at 16 within the
// descriptor.
static_assert(offsetof(WGPUInstanceDescriptor, capabilities) + 8 == 16, "timedWaitAnyEnable");
// featureLevel 8, powerPreference 12 and forceFallbackAdapter 16 put backendType at 20. With no
// padding needed, compatibleSurface then starts at 24.
static_assert(offsetof(WGPURequestAdapterOptions, backendType) == 20);
static_assert(offsetof(WGPURequestAdapterOptions, compatibleSurface) == 24);
static_assert(offsetof(WGPUAdapterInfo, backendType) == 72);
static_assert(offsetof(WGPUAdapterInfo, vendorID) == 80);
static_assert(offsetof(WGPULimits, maxUniformBufferBindingSize) == 64);
// maxVertexBuffers ends at 92; 4 bytes of padding align this uint64 to 96.
static_assert(offsetof(WGPULimits, maxBufferSize) == 96);
static_assert(offsetof(WGPULimits, maxImmediateSize) == 148);
static_assert(offsetof(WGPUDeviceDescriptor, requiredFeatureCount) == 24);
static_assert(offsetof(WGPUDeviceDescriptor, requiredLimits) == 40);
static_assert(offsetof(WGPUDeviceDescriptor, defaultQueue) == 48);
static_assert(offsetof(WGPUDeviceDescriptor, deviceLostCallbackInfo) == 72);
static_assert(offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
static_assert(offsetof(WGPUShaderSourceWGSL, code) == 16);
static_assert(offsetof(WGPUCompilationMessage, type) == 24);
static_assert(offsetof(WGPUCompilationMessage, lineNum) == 32);
static_assert(offsetof(WGPUCompilationMessage, linePos) == 40);
static_assert(offsetof(WGPUBindGroupLayoutEntry, visibility) == 16);
// Placed after visibility and before 4 bytes of padding, so the buffer sub-layout starts at the
// 8-byte boundary 32.
static_assert(offsetof(WGPUBindGroupLayoutEntry, bindingArraySize) == 24);
static_assert(offsetof(WGPUBindGroupLayoutEntry, buffer) == 32);
static_assert(offsetof(WGPUBindGroupLayoutEntry, sampler) == 56);
static_assert(offsetof(WGPUBindGroupLayoutEntry, texture) == 72);
static_assert(offsetof(WGPUBindGroupLayoutEntry, storageTexture) == 96);
static_assert(offsetof(WGPUBindGroupEntry, buffer) == 16);
static_assert(offsetof(WGPUBindGroupEntry, size) == 32);
static_assert(offsetof(WGPUBindGroupEntry, textureView) == 48);
static_assert(offsetof(WGPUPipelineLayoutDescriptor, immediateSize) == 40);
static_assert(offsetof(WGPUVertexAttribute, offset) == 16);
static_assert(offsetof(WGPUVertexAttribute, shaderLocation) == 24);
static_assert(offsetof(WGPUVertexBufferLayout, arrayStride) == 16);
static_assert(offsetof(WGPUVertexState, entryPoint) == 16);
static_assert(offsetof(WGPUVertexState, buffers) == 56);
static_assert(offsetof(WGPUPrimitiveState, cullMode) == 20);
static_assert(offsetof(WGPUColorTargetState, blend) == 16);
static_assert(offsetof(WGPUColorTargetState, writeMask) == 24);
static_assert(offsetof(WGPUFragmentState, targets) == 56);
static_assert(offsetof(WGPURenderPipelineDescriptor, vertex) == 32);
static_assert(offsetof(WGPURenderPipelineDescriptor, primitive) == 96);
static_assert(offsetof(WGPURenderPipelineDescriptor, multisample) == 136);
static_assert(offsetof(WGPURenderPipelineDescriptor, fragment) == 160);
// Three address modes, two filters and a mipmap filter, each 4 bytes, fill 24 to 48, so
// lodMinClamp is at 48 and lodMaxClamp at 52.
static_assert(offsetof(WGPUSamplerDescriptor, lodMaxClamp) == 52);
static_assert(offsetof(WGPUSamplerDescriptor, maxAnisotropy) == 60);
static_assert(offsetof(WGPUTextureDescriptor, size) == 36);
static_assert(offsetof(WGPUTextureDescriptor, format) == 48);
static_assert(offsetof(WGPUTextureDescriptor, viewFormatCount) == 64);
static_assert(offsetof(WGPUTextureViewDescriptor, aspect) == 48);
static_assert(offsetof(WGPUTextureViewDescriptor, usage) == 56);
static_assert(offsetof(WGPUBufferDescriptor, size) == 32);
// texture 8 and mipLevel 4 put the three-uint32 origin at 12, ending at 24, where aspect starts.
static_assert(offsetof(WGPUTexelCopyTextureInfo, origin) == 12);
static_assert(offsetof(WGPUTexelCopyTextureInfo, aspect) == 24);
static_assert(offsetof(WGPUTexelCopyBufferInfo, buffer) == 16);
static_assert(offsetof(WGPURenderPassColorAttachment, depthSlice) == 16);
static_assert(offsetof(WGPURenderPassColorAttachment, resolveTarget) == 24);
static_assert(offsetof(WGPURenderPassColorAttachment, clearValue) == 40);
static_assert(offsetof(WGPURenderPassDescriptor, colorAttachments) == 32);
static_assert(offsetof(WGPUSurfaceSourceXlibWindow, window) == 24);
static_assert(offsetof(WGPUSurfaceCapabilities, presentModes) == 40);
static_assert(offsetof(WGPUSurfaceConfiguration, usage) == 24);
static_assert(offsetof(WGPUSurfaceConfiguration, alphaMode) == 56);
static_assert(offsetof(WGPUSurfaceConfiguration, presentMode) == 60);
static_assert(offsetof(WGPUSurfaceTexture, status) == 16);

// ---- Functions.

extern "C" {
// The capabilities in the descriptor decide whether wgpuInstanceWaitAny may later be given a
// timeout.
WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor* descriptor);
// The future completes whether or not an adapter is found. With the default mode, the callback
// runs only while this future is waited on.
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance,
                                      const WGPURequestAdapterOptions* options,
                                      WGPURequestAdapterCallbackInfo callbackInfo);
// A timeout other than 0 needs timed waits enabled on the instance; otherwise Error at once.
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance instance, size_t futureCount,
                                   WGPUFutureWaitInfo* futures, uint64_t timeoutNS);
// Runs the ready callbacks that were registered with AllowProcessEvents or AllowSpontaneous;
// WaitAnyOnly callbacks are left for wgpuInstanceWaitAny.
void wgpuInstanceProcessEvents(WGPUInstance instance);
WGPUSurface wgpuInstanceCreateSurface(WGPUInstance instance,
                                      const WGPUSurfaceDescriptor* descriptor);
void wgpuInstanceRelease(WGPUInstance instance);

WGPUStatus wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo* info);
// Takes the record by value and frees only the strings the library put in it, not the record
// itself.
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo adapterInfo);
WGPUStatus wgpuAdapterGetLimits(WGPUAdapter adapter, WGPULimits* limits);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature);
// Same pattern as wgpuInstanceRequestAdapter: the device arrives through the callback, not the
// return value.
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                    WGPURequestDeviceCallbackInfo callbackInfo);
void wgpuAdapterRelease(WGPUAdapter adapter);

// References are counted: each AddRef needs one more wgpuDeviceRelease before the device goes.
void wgpuDeviceAddRef(WGPUDevice device);
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
WGPUStatus wgpuDeviceGetLimits(WGPUDevice device, WGPULimits* limits);
WGPUBool wgpuDeviceHasFeature(WGPUDevice device, WGPUFeatureName feature);
// The device-lost callback (mode WaitAnyOnly) runs only while this future is waited on.
WGPUFuture wgpuDeviceGetLostFuture(WGPUDevice device);
void wgpuDeviceTick(WGPUDevice device);
// Destroy loses the device at once, and its lost callback reports Destroyed. Release only drops
// one reference.
void wgpuDeviceDestroy(WGPUDevice device);
void wgpuDeviceRelease(WGPUDevice device);
// Scopes nest. wgpuDevicePopErrorScope closes the innermost scope, and its callback reports the
// first error that scope caught, or NoError.
void wgpuDevicePushErrorScope(WGPUDevice device, WGPUErrorFilter filter);
WGPUFuture wgpuDevicePopErrorScope(WGPUDevice device, WGPUPopErrorScopeCallbackInfo callbackInfo);
void wgpuDeviceForceLoss(WGPUDevice device, WGPUDeviceLostReason type, WGPUStringView message);
void wgpuDeviceInjectError(WGPUDevice device, WGPUErrorType type, WGPUStringView message);

// A WGSL error does not fail this call at once: it shows up through
// wgpuShaderModuleGetCompilationInfo and as a device error.
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device,
                                              const WGPUShaderModuleDescriptor* descriptor);
WGPUFuture wgpuShaderModuleGetCompilationInfo(WGPUShaderModule shaderModule,
                                              WGPUCompilationInfoCallbackInfo callbackInfo);
void wgpuShaderModuleRelease(WGPUShaderModule shaderModule);

WGPUBindGroupLayout
wgpuDeviceCreateBindGroupLayout(WGPUDevice device, const WGPUBindGroupLayoutDescriptor* descriptor);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout bindGroupLayout);
WGPUPipelineLayout wgpuDeviceCreatePipelineLayout(WGPUDevice device,
                                                  const WGPUPipelineLayoutDescriptor* descriptor);
void wgpuPipelineLayoutRelease(WGPUPipelineLayout pipelineLayout);
WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice device,
                                                  const WGPURenderPipelineDescriptor* descriptor);
// Used with a pipeline whose layout was derived from its shaders. The returned layout is a new
// reference that needs its own release.
WGPUBindGroupLayout wgpuRenderPipelineGetBindGroupLayout(WGPURenderPipeline renderPipeline,
                                                         uint32_t groupIndex);
void wgpuRenderPipelineRelease(WGPURenderPipeline renderPipeline);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device,
                                        const WGPUBindGroupDescriptor* descriptor);
void wgpuBindGroupAddRef(WGPUBindGroup bindGroup);
void wgpuBindGroupRelease(WGPUBindGroup bindGroup);

WGPUSampler wgpuDeviceCreateSampler(WGPUDevice device, const WGPUSamplerDescriptor* descriptor);
void wgpuSamplerRelease(WGPUSampler sampler);
WGPUTexture wgpuDeviceCreateTexture(WGPUDevice device, const WGPUTextureDescriptor* descriptor);
WGPUTextureView wgpuTextureCreateView(WGPUTexture texture,
                                      const WGPUTextureViewDescriptor* descriptor);
uint32_t wgpuTextureGetWidth(WGPUTexture texture);
uint32_t wgpuTextureGetHeight(WGPUTexture texture);
WGPUTextureFormat wgpuTextureGetFormat(WGPUTexture texture);
// Destroy frees the texture's memory now; Release drops a reference. A destroyed texture used in a
// later submission is a validation error.
void wgpuTextureDestroy(WGPUTexture texture);
void wgpuTextureRelease(WGPUTexture texture);
void wgpuTextureViewRelease(WGPUTextureView textureView);
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, const WGPUBufferDescriptor* descriptor);
void wgpuBufferDestroy(WGPUBuffer buffer);
void wgpuBufferRelease(WGPUBuffer buffer);
// offset must be a multiple of 8 and size a multiple of 4. The mapping can be read only after the
// callback reports Success.
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size,
                              WGPUBufferMapCallbackInfo callbackInfo);
// For a buffer mapped for reading only the const range is given; the other returns null.
const void* wgpuBufferGetConstMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
void* wgpuBufferGetMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
// After this, pointers from either mapped-range call must not be used.
void wgpuBufferUnmap(WGPUBuffer buffer);

// The write is ordered before any command buffer submitted later on this queue. Offset and size
// must be multiples of 4.
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset,
                          const void* data, size_t size);
// The data is copied during the call, so the caller's bytes may change as soon as it returns. For
// 10 rows of a 64-texel R8 texture with bytesPerRow 64, dataSize must be at least 640.
void wgpuQueueWriteTexture(WGPUQueue queue, const WGPUTexelCopyTextureInfo* destination,
                           const void* data, size_t dataSize,
                           const WGPUTexelCopyBufferLayout* dataLayout,
                           const WGPUExtent3D* writeSize);
// The command buffers run in the order given, and a submitted command buffer cannot be submitted
// again.
void wgpuQueueSubmit(WGPUQueue queue, size_t commandCount, const WGPUCommandBuffer* commands);
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue queue,
                                        WGPUQueueWorkDoneCallbackInfo callbackInfo);
void wgpuQueueRelease(WGPUQueue queue);

WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device,
                                                  const WGPUCommandEncoderDescriptor* descriptor);
WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder commandEncoder,
                                                        const WGPURenderPassDescriptor* descriptor);
// bytesPerRow in the destination layout must be a multiple of 256, and the buffer needs CopyDst
// usage.
void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder commandEncoder,
                                           const WGPUTexelCopyTextureInfo* source,
                                           const WGPUTexelCopyBufferInfo* destination,
                                           const WGPUExtent3D* copySize);
// Every pass begun on the encoder must have ended before this call; after it, the encoder records
// nothing more.
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder commandEncoder,
                                           const WGPUCommandBufferDescriptor* descriptor);
void wgpuCommandEncoderRelease(WGPUCommandEncoder commandEncoder);
void wgpuCommandBufferRelease(WGPUCommandBuffer commandBuffer);

void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder renderPassEncoder,
                                      WGPURenderPipeline pipeline);
// With no dynamic offsets, pass 0 and null.
void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder renderPassEncoder, uint32_t groupIndex,
                                       WGPUBindGroup group, size_t dynamicOffsetCount,
                                       const uint32_t* dynamicOffsets);
// The rectangle must lie within the attachment. Fragments outside it are not written.
void wgpuRenderPassEncoderSetScissorRect(WGPURenderPassEncoder renderPassEncoder, uint32_t x,
                                         uint32_t y, uint32_t width, uint32_t height);
void wgpuRenderPassEncoderSetViewport(WGPURenderPassEncoder renderPassEncoder, float x, float y,
                                      float width, float height, float minDepth, float maxDepth);
// Pass WGPU_WHOLE_SIZE as size to bind from offset to the end of the buffer.
void wgpuRenderPassEncoderSetVertexBuffer(WGPURenderPassEncoder renderPassEncoder, uint32_t slot,
                                          WGPUBuffer buffer, uint64_t offset, uint64_t size);
void wgpuRenderPassEncoderSetIndexBuffer(WGPURenderPassEncoder renderPassEncoder, WGPUBuffer buffer,
                                         WGPUIndexFormat format, uint64_t offset, uint64_t size);
// Draws vertexCount vertices starting at firstVertex. A batch of n quads as a triangle list is 6n
// vertices, with instanceCount 1.
void wgpuRenderPassEncoderDraw(WGPURenderPassEncoder renderPassEncoder, uint32_t vertexCount,
                               uint32_t instanceCount, uint32_t firstVertex,
                               uint32_t firstInstance);
void wgpuRenderPassEncoderDrawIndexed(WGPURenderPassEncoder renderPassEncoder, uint32_t indexCount,
                                      uint32_t instanceCount, uint32_t firstIndex,
                                      int32_t baseVertex, uint32_t firstInstance);
// After End, the pass records nothing more and its command encoder may record again.
void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder renderPassEncoder);
void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder renderPassEncoder);

// On success, the arrays must be freed with wgpuSurfaceCapabilitiesFreeMembers.
WGPUStatus wgpuSurfaceGetCapabilities(WGPUSurface surface, WGPUAdapter adapter,
                                      WGPUSurfaceCapabilities* capabilities);
void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities surfaceCapabilities);
// Must come before wgpuSurfaceGetCurrentTexture, and again when the window's size changes or a
// texture status reports Outdated or Lost.
void wgpuSurfaceConfigure(WGPUSurface surface, const WGPUSurfaceConfiguration* config);
void wgpuSurfaceUnconfigure(WGPUSurface surface);
// Fills texture and status. The texture is usable only when the status is one of the two Success
// values.
void wgpuSurfaceGetCurrentTexture(WGPUSurface surface, WGPUSurfaceTexture* surfaceTexture);
// Returns nothing: present errors arrive through the uncaptured-error callback.
void wgpuSurfacePresent(WGPUSurface surface);
void wgpuSurfaceRelease(WGPUSurface surface);
}

} // namespace zv
