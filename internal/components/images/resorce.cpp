#include "internal/components/images/images.h"

namespace morgenfeld::images {

Service New(std::shared_ptr<const fileSystem> fs) { return Service(std::move(fs)); }

}  // namespace morgenfeld::images
