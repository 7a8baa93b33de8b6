#include "app/core/state.h"

namespace sorvat::app {

void clear_if_own(std::atomic<uint32_t> &field, uint32_t job_id) {
  uint32_t expected = job_id;
  field.compare_exchange_strong(expected, 0, std::memory_order_relaxed, std::memory_order_relaxed);
}

}  // namespace sorvat::app
