#include "split/split.h"
#include "frame/frame.h"
#include "pendrel.h"

extern "C" PENDREL_API uint32_t ORFA_Split_StreamCreate(uint32_t, uint32_t, const int32_t *) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0u);
}
extern "C" PENDREL_API int32_t ORFA_Split_StreamGetSplits(uint32_t, uint32_t *, uint32_t) {
  return Fail(ORFA_ERROR_HANDLE, -1);
}
extern "C" PENDREL_API uint32_t ORFA_Split_StreamGetSource(uint32_t) {
  return Fail(ORFA_ERROR_HANDLE, 0u);
}
extern "C" PENDREL_API uint32_t ORFA_Split_StreamGetAvailable(uint32_t) {
  return Fail(ORFA_ERROR_HANDLE, 0u);
}
extern "C" PENDREL_API BOOL ORFA_Split_StreamReset(uint32_t) { return Fail(ORFA_ERROR_HANDLE, 0); }
extern "C" PENDREL_API BOOL ORFA_Split_StreamResetEx(uint32_t, uint32_t) {
  return Fail(ORFA_ERROR_HANDLE, 0);
}
