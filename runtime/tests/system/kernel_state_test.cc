#include "qel/system/kernel_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "kernel_fixture.h"
#include "qel_test/guest_memory.h"

namespace {

TEST(KernelState, OneProcessWideInstanceWhileItLives) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  EXPECT_EQ(qel::system::kernel_state(), nullptr);
  bool destroyed = false;
  {
    qel::system::KernelState kernel(&guest.memory());
    EXPECT_EQ(qel::system::kernel_state(), &kernel);
    EXPECT_EQ(qel::system::KernelState::shared(), &kernel);
    EXPECT_EQ(kernel.memory(), &guest.memory());
    // An object left in the handle table goes with the kernel.
    auto* object = new qel::test::TestObject(&kernel, qel::system::XObject::Type::Event);
    object->NoteDestruction(&destroyed);
    object->Release();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(qel::system::kernel_state(), nullptr);
}

TEST(KernelStateDeathTest, ASecondInstanceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qel::system::KernelState first(nullptr);
        qel::system::KernelState second(nullptr);
      },
      "FATAL ERROR: Double initialization of KernelState");
}

}  // namespace
