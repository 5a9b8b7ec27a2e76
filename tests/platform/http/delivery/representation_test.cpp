// The representations the delivery layer sends, and the ones each thread keeps.
#include "internal/platform/http/delivery/representation.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

namespace encoding = morgenfeld::platform::encoding;
namespace delivery = morgenfeld::platform::http::delivery;
using encoding::Coding;

// A compressible body of about `size` bytes that no other body of the test binary equals.
std::string Body(const std::string& name, size_t size = 6000) {
  std::string s = "<!doctype html><title>" + name + "</title>";
  for (int i = 0; s.size() < size; ++i)
    s += "<p class=\"prose\">Absatz " + std::to_string(i) + "</p>";
  return s;
}

// Checks what a representation holds: the body, its bytes sent in its coding, their tag.
void ExpectSound(const delivery::Representation& rep, const std::string& body) {
  EXPECT_TRUE(rep.body == body);
  EXPECT_EQ(rep.tag, encoding::StrongTag(rep.Sent()));
  auto [decoded, err] = encoding::Decompress(rep.coding, rep.Sent());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(decoded == body);
}

TEST(Represent, MakesEachCodingWithItsOwnTag) {
  const std::string body = Body("codings");
  auto identity = delivery::Represent(body, Coding::kIdentity, 0);
  auto gzip = delivery::Represent(body, Coding::kGzip, 6);
  auto br = delivery::Represent(body, Coding::kBrotli, 5);
  for (const auto& rep : {identity, gzip, br}) ExpectSound(*rep, body);
  EXPECT_EQ(identity->coding, Coding::kIdentity);
  EXPECT_EQ(gzip->coding, Coding::kGzip);
  EXPECT_EQ(br->coding, Coding::kBrotli);
  EXPECT_NE(identity->tag, gzip->tag);
  EXPECT_NE(gzip->tag, br->tag);
  EXPECT_NE(identity->tag, br->tag);
}

TEST(Represent, SendsBytesThatDoNotShrinkAsTheyAre) {
  std::mt19937 random(7);
  std::string noise(2000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (Coding coding : {Coding::kGzip, Coding::kBrotli}) {
    auto rep = delivery::Represent(noise, coding, 9);
    ExpectSound(*rep, noise);
    EXPECT_EQ(rep->coding, Coding::kIdentity);
    EXPECT_EQ(rep->tag, encoding::StrongTag(noise));
  }
}

TEST(Represent, TakesARepeatFromTheOnesThisThreadKept) {
  const std::string body = Body("repeat");
  auto first = delivery::Represent(body, Coding::kBrotli, 5);
  EXPECT_EQ(delivery::Represent(body, Coding::kBrotli, 5), first);
  // Another level or coding is another representation; identity has no level.
  EXPECT_NE(delivery::Represent(body, Coding::kBrotli, 4), first);
  EXPECT_NE(delivery::Represent(body, Coding::kGzip, 5), first);
  EXPECT_EQ(delivery::Represent(body, Coding::kIdentity, 3),
            delivery::Represent(body, Coding::kIdentity, 0));
  // A body that differs in its last byte only is a body of its own.
  std::string other = body;
  other.back() = 'X';
  auto changed = delivery::Represent(other, Coding::kBrotli, 5);
  EXPECT_NE(changed, first);
  ExpectSound(*changed, other);

  // Other threads keep their own.
  std::shared_ptr<const delivery::Representation> elsewhere;
  std::thread([&] { elsewhere = delivery::Represent(body, Coding::kBrotli, 5); }).join();
  EXPECT_NE(elsewhere, first);
  EXPECT_EQ(elsewhere->tag, first->tag);
}

TEST(Represent, DropsTheLeastRecentlyUsedBeyondItsRoom) {
  const std::string kept = Body("kept");
  const std::string dropped = Body("dropped");
  auto keptRep = delivery::Represent(kept, Coding::kBrotli, 5);
  auto droppedRep = delivery::Represent(dropped, Coding::kBrotli, 5);
  for (size_t i = 0; i < delivery::kMaxKept; ++i) {
    // `kept` is used between the others, `dropped` never again.
    EXPECT_EQ(delivery::Represent(kept, Coding::kBrotli, 5), keptRep);
    (void)delivery::Represent(Body("filler " + std::to_string(i)), Coding::kBrotli, 5);
  }
  EXPECT_EQ(delivery::Represent(kept, Coding::kBrotli, 5), keptRep);
  auto again = delivery::Represent(dropped, Coding::kBrotli, 5);
  EXPECT_NE(again, droppedRep);
  EXPECT_EQ(again->tag, droppedRep->tag);
  // A representation dropped while held stays whole.
  ExpectSound(*droppedRep, dropped);
}

TEST(Represent, KeepsNoBodyTooLargeForItsRoom) {
  const std::string large = Body("large", delivery::kMaxKeptBody + 1);
  auto first = delivery::Represent(large, Coding::kGzip, 1);
  auto second = delivery::Represent(large, Coding::kGzip, 1);
  EXPECT_NE(first, second);
  ExpectSound(*second, large);
  EXPECT_EQ(first->tag, second->tag);

  // Bodies of the largest size kept fill the room by bytes before they fill it by number.
  const std::string big = Body("big", delivery::kMaxKeptBody);
  auto bigRep = delivery::Represent(big, Coding::kIdentity, 0);
  for (size_t i = 0; i < delivery::kMaxKeptBytes / delivery::kMaxKeptBody; ++i) {
    (void)delivery::Represent(Body("big " + std::to_string(i), delivery::kMaxKeptBody),
                              Coding::kIdentity, 0);
  }
  EXPECT_NE(delivery::Represent(big, Coding::kIdentity, 0), bigRep);
}

}  // namespace
