// Shader modules from WGSL, and their compilation messages printed against the shader's file
// name, once the library has them.
#include "render/render.h"

#include "rt_panic.h"

#include <string.h>

namespace zv {

namespace {

// What the compilation-message callback needs; the name's bytes follow the record.
struct ShaderMessageRequest {
  // Asked once, with the name, its length and whether compilation succeeded; a true answer prints
  // every message, a false one prints none.
  RendererShaderMessageFilter filter;
  void* user1;
  void* user2;
  const ZVMemAllocator* ma;
  // The name bytes carry no terminator; they are always printed with this length through %.*s.
  u32 nameLength;
  char name[];
};

// A null info counts as no error, so success then rests on the request status alone.
bool HasError(const WGPUCompilationInfo* info) {
  for (size_t i = 0; info && i < info->messageCount; i++)
    if (info->messages[i].type == WGPUCompilationMessageType_Error) return true;
  return false;
}

// Messages of any type other than error, warning or info are dropped; only errors name the
// callback they came from.
void PrintMessage(const ShaderMessageRequest* request, const WGPUCompilationMessage* m) {
  int nameLength = (int)request->nameLength;
  unsigned long long line = m->lineNum, column = m->linePos;
  switch (m->type) {
  case WGPUCompilationMessageType_Error:
    RTPrintf("error: %.*s:%llu:%llu: %.*s (in %s)\n", nameLength, request->name, line, column,
             WGPUStringViewLength(m->message), m->message.data, "ShaderCompilationCallback");
    break;
  case WGPUCompilationMessageType_Warning:
    RTPrintf("warning: %.*s:%llu:%llu: %.*s\n", nameLength, request->name, line, column,
             WGPUStringViewLength(m->message), m->message.data);
    break;
  case WGPUCompilationMessageType_Info:
    RTPrintf("%.*s:%llu:%llu: %.*s\n", nameLength, request->name, line, column,
             WGPUStringViewLength(m->message), m->message.data);
    break;
  default:
    break;
  }
}

void ShaderCompilationCallback(WGPUCompilationInfoRequestStatus status,
                               const WGPUCompilationInfo* info, void* user, void*) {
  // Runs once per request and frees it at the end whatever the filter answers, so nothing may use
  // the request after this callback.
  ShaderMessageRequest* request = (ShaderMessageRequest*)user;
  bool success = status == WGPUCompilationInfoRequestStatus_Success && !HasError(info);
  if (request->filter(request->name, request->nameLength, success, request->user1,
                      request->user2)) {
    for (size_t i = 0; info && i < info->messageCount; i++)
      PrintMessage(request, &info->messages[i]);
  }
  ZVMemFree(request->ma, request);
}

} // namespace

// The source and label go in as length-bounded views, so neither needs a terminator; without a
// device the runtime stops.
WGPUShaderModule RendererCreateShaderModule(Renderer* r, const char* source, u64 length,
                                            const char* label, u64 labelLength) {
  if (!r->device) RT_PANIC("Expect assertion failed: %s != NULL", "r->device");
  WGPUShaderSourceWGSL wgsl = {};
  wgsl.code = {source, length};
  WGPUShaderModuleDescriptor descriptor = {};
  descriptor.nextInChain = &wgsl.chain;
  descriptor.label = {label, labelLength};
  return wgpuDeviceCreateShaderModule(r->device, &descriptor);
}

void RendererRequestShaderCompilationInfo(Renderer* r, WGPUShaderModule module, const char* name,
                                          u32 nameLength, RendererShaderMessageFilter filter,
                                          void* user1, void* user2) {
  // One allocation holds the record and a copy of the name after it, so the caller's name need not
  // outlive this call; the callback frees both at once.
  ShaderMessageRequest* request =
      (ShaderMessageRequest*)ZVMemAlloc(r->ma, sizeof(ShaderMessageRequest) + nameLength, 0);
  if (!request) RT_PANIC("Our of memory");
  request->filter = filter;
  request->user1 = user1;
  request->user2 = user2;
  request->ma = r->ma;
  request->nameLength = nameLength;
  memcpy(request->name, name, nameLength);
  WGPUCompilationInfoCallbackInfo callback = {};
  callback.callback = ShaderCompilationCallback;
  callback.userdata1 = request;
  // Adding the future starts the event poll when nothing was outstanding; a later poll's wait
  // completes it and runs the callback.
  RendererAddFuture(r, wgpuShaderModuleGetCompilationInfo(module, callback));
}

} // namespace zv
