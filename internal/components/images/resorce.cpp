/*
 * Builds an image service that is given no derived store.
 */
#include "internal/components/images/images.h"

namespace morgenfeld::images {

Service New(std::shared_ptr<const fileSystem> fs) { return New(std::move(fs), nullptr); }

}  // namespace morgenfeld::images
