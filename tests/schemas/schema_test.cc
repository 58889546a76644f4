// Wire facts of the two schemas that the daemon and its peers rely on.
#include <gtest/gtest.h>

#include "bootstrap.pb.h"
#include "google/protobuf/descriptor.h"
#include "proxy.pb.h"

namespace {

// Appends a varint to `out`.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutBytesField(std::string& out, int number, const std::string& bytes) {
  PutVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
  PutVarint(out, bytes.size());
  out += bytes;
}

TEST(ProxySchema, UnknownFieldThreeIsSkipped) {
  std::string payload;
  PutBytesField(payload, 2, "app");
  PutBytesField(payload, 3, "1.0");  // no field 3 in AppLaunchInfo
  orbelproxy::AppLaunchInfo info;
  ASSERT_TRUE(info.ParseFromString(payload));
  EXPECT_EQ(info.name(), "app");
  EXPECT_TRUE(info.programs().empty());
}

TEST(ProxySchema, DefaultRuntimeInfoIsZeroBytes) {
  orbelproxy::AppRuntimeInfo info;
  EXPECT_EQ(info.SerializeAsString(), "");
  EXPECT_FALSE(info.running());
}

TEST(ProxySchema, ProgramsEntryWithoutValueReadsEmpty) {
  std::string entry;
  PutBytesField(entry, 1, "linux/amd64");  // key only, no value
  std::string payload;
  PutBytesField(payload, 4, entry);
  orbelproxy::AppLaunchInfo info;
  ASSERT_TRUE(info.ParseFromString(payload));
  ASSERT_EQ(info.programs().count("linux/amd64"), 1u);
  const auto& program = info.programs().at("linux/amd64");
  EXPECT_EQ(program.path(), "");
  EXPECT_EQ(program.hash(), "");
}

TEST(ProxySchema, ShapeMatchesThePeers) {
  const auto* launch = orbelproxy::AppLaunchInfo::descriptor();
  EXPECT_EQ(launch->full_name(), "orbelproxy.AppLaunchInfo");
  EXPECT_EQ(launch->FindFieldByNumber(3), nullptr);
  ASSERT_EQ(launch->reserved_name_count(), 1);
  EXPECT_EQ(launch->reserved_name(0), "version");
  EXPECT_EQ(launch->reserved_range_count(), 0);
  EXPECT_EQ(launch->FindFieldByName("programs")->number(), 4);
  EXPECT_EQ(launch->FindFieldByName("permissions")->number(), 5);
  EXPECT_EQ(launch->FindNestedTypeByName("ProgramsEntry")->full_name(),
            "orbelproxy.AppLaunchInfo.ProgramsEntry");
  const auto* service = orbelproxy::AppLaunchInfo::descriptor()->file()->FindServiceByName("portal_v1");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "orbelproxy.portal_v1");
  ASSERT_EQ(service->method_count(), 1);
  EXPECT_EQ(service->method(0)->name(), "RegisterOrbel");
}

TEST(BootstrapSchema, ShapeMatchesThePeers) {
  const auto* file = quor::orbel::RuntimeInfo::descriptor()->file();
  EXPECT_EQ(file->package(), "quor.orbel");
  const auto* service = file->FindServiceByName("bootstrap");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 3);
  EXPECT_EQ(service->method(0)->name(), "Ping");
  EXPECT_EQ(service->method(1)->name(), "LaunchProxy");
  EXPECT_EQ(service->method(2)->name(), "AttachProxy");
  const auto* launch = quor::orbel::LaunchInfo::descriptor();
  ASSERT_EQ(launch->nested_type_count(), 2);
  EXPECT_EQ(launch->nested_type(0)->name(), "Program");
  EXPECT_EQ(launch->nested_type(1)->name(), "ProgramsEntry");
  EXPECT_EQ(quor::orbel::TCPPort, 7890);
  EXPECT_EQ(quor::orbel::Zero, 0);

  quor::orbel::RuntimeInfo info;
  info.add_addrs("http://127.0.0.1:1");
  info.set_platform("linux/amd64");
  quor::orbel::RuntimeInfo back;
  ASSERT_TRUE(back.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(back.addrs(0), "http://127.0.0.1:1");
  EXPECT_EQ(back.hash(), "");
}

}  // namespace
