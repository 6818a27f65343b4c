// The add-on's configuration options, answered through ORFA's configuration
// functions, and the cache of ORFA's volume and pan curve options.
#include "frame/frame.h"
#include "pendrel.h"

uint32_t CONFIG_MIX_BUFFER_VALUE = 2;
uint32_t CONFIG_MIX_POSITION_HISTORY_VALUE = 2000;
uint32_t CONFIG_SPLIT_BUFFER_VALUE = 2000;
uint32_t CONFIG_MIX_PRECISE_RATE_VALUE = 0;
uint32_t CONFIG_MIX_KERNELS_VALUE = 0;
uint32_t CONFIG_MIX_FILTER_DESIGN_VALUE = 0;

// Words are written without a lock; readers take whatever stands when they
// create their object.
BOOL ConfigHandler(uint32_t option, uint32_t flags, void *value) {
  if (flags & ORFA_CONFIG_HANDLER_PTR) return 0;
  uint32_t *word = static_cast<uint32_t *>(value);
  bool set = (flags & ORFA_CONFIG_HANDLER_SET) != 0;
  switch (option) {
    case CONFIG_MIX_BUFFER:
      if (set) {
        uint32_t v = *word;
        CONFIG_MIX_BUFFER_VALUE = v == 0 ? 1 : (v > 5 ? 5 : v);
      } else {
        *word = CONFIG_MIX_BUFFER_VALUE;
      }
      return 1;
    case CONFIG_MIX_POSITION_HISTORY:
      if (set) CONFIG_MIX_POSITION_HISTORY_VALUE = *word;
      else *word = CONFIG_MIX_POSITION_HISTORY_VALUE;
      return 1;
    case CONFIG_SPLIT_BUFFER:
      if (set) CONFIG_SPLIT_BUFFER_VALUE = *word == 0 ? 1 : *word;
      else *word = CONFIG_SPLIT_BUFFER_VALUE;
      return 1;
    case CONFIG_MIX_PRECISE_RATE:
      // Anything but 0 or 1 is left unanswered, which ORFA reports as an illegal value.
      if (!set) *word = __atomic_load_n(&CONFIG_MIX_PRECISE_RATE_VALUE, __ATOMIC_RELAXED);
      else if (*word > 1) return 0;
      else __atomic_store_n(&CONFIG_MIX_PRECISE_RATE_VALUE, *word, __ATOMIC_RELAXED);
      return 1;
    case CONFIG_MIX_KERNELS:
      // A value that names no set is refused and changes nothing.
      if (!set) *word = __atomic_load_n(&CONFIG_MIX_KERNELS_VALUE, __ATOMIC_RELAXED);
      else if (*word > 3) return 0;
      else __atomic_store_n(&CONFIG_MIX_KERNELS_VALUE, *word, __ATOMIC_RELAXED);
      return 1;
    case CONFIG_MIX_FILTER_DESIGN:
      if (!set) *word = __atomic_load_n(&CONFIG_MIX_FILTER_DESIGN_VALUE, __ATOMIC_RELAXED);
      else if (*word > 1) return 0;
      else __atomic_store_n(&CONFIG_MIX_FILTER_DESIGN_VALUE, *word, __ATOMIC_RELAXED);
      return 1;
    case ORFA_CONFIG_CURVE_VOL:
    case ORFA_CONFIG_CURVE_PAN:
      // Seen, then left for ORFA to apply.
      if (set) (option == ORFA_CONFIG_CURVE_VOL ? g_host_option7 : g_host_option8) = *word;
      return 0;
    default:
      return 0;
  }
}
