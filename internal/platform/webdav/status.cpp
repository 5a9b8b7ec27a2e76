#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::platform::webdav {

StatusClass ClassifyStatus(int status) {
  if (status >= 200 && status <= 299) return StatusClass::Success;
  switch (status) {
    case 404:
    case 410:
      return StatusClass::Missing;
    case 400:
    case 403:
    case 405:
    case 409:
    case 414:
    case 451:
      return StatusClass::RequestFault;
    // A busy server is one that cannot serve now, however our request looks.
    case 408:
    case 429:
      return StatusClass::Unavailable;
    default:
      break;
  }
  if (status >= 400 && status <= 499) return StatusClass::SetupFault;
  return StatusClass::Unavailable;
}

}  // namespace morgenfeld::platform::webdav
