/*
 * Checks that binding_address turns a ReceiverBinding into a NativeAddress that carries the
 * session and workspace as text, and that it fills the socket only once codex_socket is set.
 */
#include <gtest/gtest.h>

#include "adapters/codex/receive/receiver_target.hpp"

namespace mivak {
namespace {

ReceiverBinding sample_binding() {
    ReceiverBinding binding;
    binding.peer = "bob";
    binding.session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    binding.workspace = "/work/space";
    binding.command = {"watch"};
    return binding;
}

TEST(BindingAddress, CarriesTheSessionAndSocketAsText) {
    ReceiverBinding binding = sample_binding();
    // A byte that is not valid UTF-8 comes out as the replacement character in the address.
    binding.workspace = "/work/\xff";
    NativeAddress address = binding_address(binding);
    EXPECT_EQ(address.session_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(address.workspace, "/work/\xef\xbf\xbd");
    EXPECT_FALSE(address.socket.has_value());
    EXPECT_FALSE(address.url.has_value());
    binding.codex_socket = BoundSocket{"/run/codex.sock", 1, 2, 3, 4};
    EXPECT_EQ(binding_address(binding).socket, "/run/codex.sock");
}

}  // namespace
}  // namespace mivak
