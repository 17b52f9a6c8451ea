#include "capture/allowed_backend.h"

namespace velm::capture {

bool is_allowed_backend(std::string_view backend) {
  return backend == kDevBackendOrigin || backend == kProdBackendOrigin;
}

}  // namespace velm::capture
