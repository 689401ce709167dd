/*
 * Checks the limits and reuse order of the two buffer pools by comparing data pointers, since
 * moving a buffer keeps its storage. The pools are shared by the whole process, so each test
 * clears them before it starts and again at the end.
 */
#include "gnutella/qrp_pools.h"

#include <gtest/gtest.h>

#include <vector>

namespace marlix::gnutella {
namespace {

TEST(QRPPools, TableBuffersAreReusedByExactCapacityWithinBounds) {
  clearQRPPoolsForTest();
  Bytes a = acquireQRPTableBuffer(4096);
  Bytes b = acquireQRPTableBuffer(4096);
  EXPECT_EQ(a, Bytes(4096)) << "a new buffer is zeroed";
  a[0] = 7;
  const auto* pa = a.data();
  const auto* pb = b.data();
  releaseQRPTableBuffer(std::move(a));
  releaseQRPTableBuffer(std::move(b));
  EXPECT_EQ(qrpTableBufferPoolBytes(), 8192u);
  EXPECT_EQ(acquireQRPTableBuffer(2048).size(), 2048u) << "no buffer of exactly 2048";
  // This temporary is freed at the end of the statement, not pooled again, so the next call gets
  // `pa` and the total drops to 0.
  EXPECT_EQ(acquireQRPTableBuffer(4096).data(), pb) << "last pooled comes first";
  Bytes again = acquireQRPTableBuffer(4096);
  EXPECT_EQ(again.data(), pa);
  EXPECT_EQ(again[0], 7) << "pooled buffers keep their contents";
  EXPECT_EQ(qrpTableBufferPoolBytes(), 0u);

  releaseQRPTableBuffer(Bytes(kQRPTableBufferMaxBytes + 1));
  releaseQRPTableBuffer(Bytes());
  EXPECT_EQ(qrpTableBufferPoolBytes(), 0u) << "too large and empty buffers are freed";
  // Eight buffers of 1048576 bytes reach the cap of 8388608 exactly; the ninth is freed, as is the
  // single byte released below.
  for (int i = 0; i < 9; ++i) releaseQRPTableBuffer(Bytes(kQRPTableBufferMaxBytes));
  EXPECT_EQ(qrpTableBufferPoolBytes(), kQRPTableBufferPoolMaxBytes);
  releaseQRPTableBuffer(Bytes(1));
  EXPECT_EQ(qrpTableBufferPoolBytes(), kQRPTableBufferPoolMaxBytes) << "the total is capped";
  clearQRPPoolsForTest();
  EXPECT_EQ(qrpTableBufferPoolBytes(), 0u);
}

TEST(QRPPools, DecodeBuffersQueueUpToEight) {
  clearQRPPoolsForTest();
  std::vector<const std::uint8_t*> pooled;
  for (std::size_t i = 0; i < kQRPDecodeBufferPoolCapacity + 1; ++i) {
    Bytes b(1000);
    if (i < kQRPDecodeBufferPoolCapacity) pooled.push_back(b.data());
    releaseQRPDecodeBuffer(std::move(b));
  }
  EXPECT_EQ(qrpDecodeBufferPoolSize(), kQRPDecodeBufferPoolCapacity) << "the ninth is dropped";
  Bytes first = acquireQRPDecodeBuffer(600);
  EXPECT_EQ(first.size(), 600u);
  EXPECT_EQ(first.data(), pooled[0]);
  // Takes the second pooled buffer, whose capacity of 1000 is one short, so it is freed and a new
  // one allocated: 8 - 2 = 6 remain.
  Bytes bigger = acquireQRPDecodeBuffer(1001);
  EXPECT_EQ(bigger.size(), 1001u);
  EXPECT_EQ(qrpDecodeBufferPoolSize(), kQRPDecodeBufferPoolCapacity - 2)
      << "a taken buffer that is too small is dropped";
  releaseQRPDecodeBuffer(Bytes(kQRPDecodeBufferMaxBytes + 1));
  EXPECT_EQ(qrpDecodeBufferPoolSize(), kQRPDecodeBufferPoolCapacity - 2);
  // The limit itself is still accepted, one byte more is not.
  releaseQRPDecodeBuffer(Bytes(kQRPDecodeBufferMaxBytes));
  EXPECT_EQ(qrpDecodeBufferPoolSize(), kQRPDecodeBufferPoolCapacity - 1);
  clearQRPPoolsForTest();
}

}  // namespace
}  // namespace marlix::gnutella
