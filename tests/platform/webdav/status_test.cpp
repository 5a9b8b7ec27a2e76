/*
 * Checks by a table that ClassifyStatus sorts a status into one of five classes, with ordinary
 * codes beside values that are no HTTP status.
 */
#include <gtest/gtest.h>

#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::platform::webdav {
namespace {

TEST(ClassifyStatus, SeparatesMissingNamesFromTroubleWithTheServerOrOurSetUp) {
  struct Case {
    int status;
    StatusClass want;
  };
  // The class does not follow from the hundreds digit: among the 4xx codes, 404 is Missing, 403 a
  // RequestFault, 401 a SetupFault and 429 Unavailable. A redirect, a 1xx code and the odd values
  // 0, -1 and 999 fall to Unavailable, so they are not taken for a missing name.
  const Case cases[] = {
      {200, StatusClass::Success},      {207, StatusClass::Success},
      {204, StatusClass::Success},      {404, StatusClass::Missing},
      {410, StatusClass::Missing},      {400, StatusClass::RequestFault},
      {403, StatusClass::RequestFault}, {405, StatusClass::RequestFault},
      {409, StatusClass::RequestFault}, {414, StatusClass::RequestFault},
      {451, StatusClass::RequestFault}, {401, StatusClass::SetupFault},
      {407, StatusClass::SetupFault},   {406, StatusClass::SetupFault},
      {411, StatusClass::SetupFault},   {415, StatusClass::SetupFault},
      {431, StatusClass::SetupFault},   {408, StatusClass::Unavailable},
      {429, StatusClass::Unavailable},  {500, StatusClass::Unavailable},
      {502, StatusClass::Unavailable},  {503, StatusClass::Unavailable},
      {507, StatusClass::Unavailable},  {301, StatusClass::Unavailable},
      {100, StatusClass::Unavailable},  {0, StatusClass::Unavailable},
      {-1, StatusClass::Unavailable},   {999, StatusClass::Unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyStatus(c.status), c.want) << c.status;
  }
}

}  // namespace
}  // namespace morgenfeld::platform::webdav
