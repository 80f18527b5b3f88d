// The ICE transport's part in GLib's dispatching of the datagrams it reads.
#include "rtc/ice_transport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>

#include "rtc/testing/wait.h"

namespace zelk::rtc::internal {
namespace {

gboolean MarkFromSocket(GSocket*, GIOCondition, gpointer allowed) {
  *static_cast<int*>(allowed) = AllowSocketSourceRecursion(g_main_current_source()) ? 1 : 0;
  return G_SOURCE_REMOVE;
}

gboolean Mark(gpointer allowed) {
  *static_cast<int*>(allowed) = AllowSocketSourceRecursion(g_main_current_source()) ? 1 : 0;
  return G_SOURCE_REMOVE;
}

// Only a socket source, which reads datagrams and never runs the loop from
// inside, may skip GLib's poll-set update around its dispatch; any other
// source that happens to deliver a datagram is left as it is.
TEST(IceTransportTest, OnlyASocketSourceSkipsThePollSetUpdate) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  ASSERT_NE(socket, nullptr);
  const struct {
    const char* name;
    std::function<GSource*()> make;
    bool socket;
  } cases[] = {
      {"socket", [socket] { return g_socket_create_source(socket, G_IO_OUT, nullptr); }, true},
      {"idle", [] { return g_idle_source_new(); }, false},
      {"timeout", [] { return g_timeout_source_new(0); }, false},
  };
  for (const auto& c : cases) {
    GMainContext* context = g_main_context_new();
    GSource* source = c.make();
    int allowed = -1;
    if (c.socket) {
      g_source_set_callback(source, G_SOURCE_FUNC(MarkFromSocket), &allowed, nullptr);
    } else {
      g_source_set_callback(source, Mark, &allowed, nullptr);
    }
    g_source_attach(source, context);
    EXPECT_TRUE(testing::WaitFor([&] {
      g_main_context_iteration(context, FALSE);
      return allowed != -1;
    })) << c.name;
    EXPECT_EQ(allowed, c.socket ? 1 : 0) << c.name;
    EXPECT_EQ(g_source_get_can_recurse(source), c.socket ? TRUE : FALSE) << c.name;
    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(context);
  }
  g_object_unref(socket);
}

}  // namespace
}  // namespace zelk::rtc::internal
