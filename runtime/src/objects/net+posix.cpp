// The network object's encryption calls (being written).
#include "objects/net.h"

#include "zv/err.h"

i32 SysNetEncrypt(SysThread*, SysHandle*, GuestValue, GuestValue, GuestValue) {
  return ZVSysErr_NOT_SUPPORTED;
}
i32 SysNetDecrypt(SysThread*, SysHandle*, GuestValue, GuestValue, GuestValue) {
  return ZVSysErr_NOT_SUPPORTED;
}
i32 SysNetEncryptAsymmetric(SysThread*, SysHandle*, GuestValue, GuestValue, GuestValue) {
  return ZVSysErr_NOT_SUPPORTED;
}
i32 SysNetDecryptAsymmetric(SysThread*, SysHandle*, GuestValue, GuestValue, GuestValue) {
  return ZVSysErr_NOT_SUPPORTED;
}
