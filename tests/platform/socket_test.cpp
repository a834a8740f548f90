// The TCP client socket's lookup, connect and failure paths, the same on both socket layers.
#include "platform/socket.h"

#include <gtest/gtest.h>

namespace {

namespace platform = korvalume::platform;

// Sockets declared in a test body are destroyed before TearDown, so the socket layer outlives
// them.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SocketLayerStart()); }
  void TearDown() override { EXPECT_EQ(platform::SocketLayerEnd(), 0); }
};

platform::LookupStatus LookUp(const std::string& host, uint32_t& address) {
  platform::HostLookup lookup(host);
  return lookup.Wait(30000, address);
}

// Addresses stay in network byte order: 127.0.0.1 is the bytes 7F 00 00 01 in memory.
TEST_F(SocketTest, ResolvesDottedAddressesAndRejectsBadNames) {
  uint32_t address = 1;
  ASSERT_EQ(LookUp("127.0.0.1", address), platform::LookupStatus::Found);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  EXPECT_EQ(bytes[0], 0x7F);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 1);

  for (const std::string& bad :
       {std::string(), std::string("host.invalid"), std::string("127.0.0.1\0evil", 14)}) {
    address = 1;
    EXPECT_EQ(LookUp(bad, address), platform::LookupStatus::Failed) << bad;
    EXPECT_EQ(address, 1u) << bad << ": a failed lookup leaves the address alone";
  }
}

TEST_F(SocketTest, EveryOperationFailsWithoutASocket) {
  platform::TcpSocket socket;
  EXPECT_FALSE(socket);
  uint8_t buffer[4] = {};
  EXPECT_FALSE(socket.SetNonBlocking());
  EXPECT_EQ(socket.StartConnect(0x0100007F, 80), platform::ConnectStatus::Failed);
  EXPECT_EQ(socket.WaitConnected(0), platform::ConnectStatus::Failed);
  EXPECT_EQ(socket.Send(buffer, sizeof buffer), -1);
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer).status, platform::ReceiveStatus::Error);
  EXPECT_EQ(socket.Shutdown(), -1);
  EXPECT_EQ(socket.Close(), 0);
}

TEST_F(SocketTest, ConnectRefusesBadPortsAndClosedOnes) {
  uint32_t loopback = 0;
  ASSERT_EQ(LookUp("127.0.0.1", loopback), platform::LookupStatus::Found);
  for (int port : {0, -1, 65536}) {
    platform::TcpSocket socket;
    ASSERT_TRUE(socket.Create() && socket.SetNonBlocking());
    EXPECT_EQ(socket.StartConnect(loopback, port), platform::ConnectStatus::Failed) << port;
  }
  // Nothing listens on port 1 of the loopback interface: the refusal may come at once or
  // during the wait, and it carries the system's error either way.
  platform::TcpSocket socket;
  ASSERT_TRUE(socket.Create() && socket.SetNonBlocking());
  EXPECT_TRUE(static_cast<bool>(socket));
  platform::ConnectStatus status = socket.StartConnect(loopback, 1);
  if (status == platform::ConnectStatus::Pending) status = socket.WaitConnected(10000);
  EXPECT_EQ(status, platform::ConnectStatus::Failed);
  EXPECT_NE(platform::LastSocketError(), 0);
  EXPECT_EQ(socket.Close(), 0);
  EXPECT_FALSE(socket);
}

}  // namespace
