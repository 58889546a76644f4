#include "portal_v1/appmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "grpcwire/orbel_keys.h"
#include "gtest/gtest.h"

namespace portal_v1 {
namespace {

using ::orbel_test::ConnectAs;
using ::orbel_test::Connection;
using ::orbel_test::ScopedEnv;
using ::orbel_test::StdoutCapture;
using ::orbel_test::TempDir;
using ::orbel_test::TestListener;
using ::quorutils::UniqueFd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RenderMetadataTest, KeysInByteOrderValuesInOrder) {
  grpcwire::Metadata metadata{{"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_EQ(RenderMetadata(metadata), "map[a:[1] b:[2 3]]");
  EXPECT_EQ(RenderMetadata({}), "map[]");
}

TEST(ParseMetadataTest, MissingKeysGiveTheirErrorsInOrder) {
  struct Case {
    grpcwire::Metadata metadata;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"x-orbel-app-name", "n"}, {"x-orbel-remoteaddr", "127.0.0.1:1"}},
       "please specify the x-orbel-app-hash"},
      {{}, "please specify the x-orbel-app-hash"},
      {{{"x-orbel-app-hash", "h"}, {"x-orbel-remoteaddr", "127.0.0.1:1"}},
       "please specify the x-orbel-app-name"},
      {{{"x-orbel-app-hash", "h"}, {"x-orbel-app-name", "n"}, {"b", "2"}, {"a", "1"}, {"b", "3"}},
       "invalid orbel.proxy version. can't find x-orbel-remoteaddr. "
       "MD:map[a:[1] b:[2 3] x-orbel-app-hash:[h] x-orbel-app-name:[n]]"},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    absl::StatusOr<AppMeta> meta = parseMetadata("127.0.0.1:9", c.metadata);
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.status().message(), c.error);
    EXPECT_EQ(meta.status().code(), absl::StatusCode::kUnknown);
    EXPECT_THAT(capture.Lines(), IsEmpty());
  }
}

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() : connection_(ConnectAs(listener_, geteuid())) {}

  grpcwire::Metadata Metadata() const {
    return {{"x-orbel-app-hash", "0123456789abcdef0123456789abcdef"},
            {"x-orbel-app-name", "demo"},
            {"x-orbel-remoteaddr", connection_.client_address}};
  }

  // Must stay above `connection_`: members are initialised in the order of their declaration, and
  // the connection is made to this listener.
  TestListener listener_;
  Connection connection_;
};

TEST_F(PermissionsTest, DecodesAndWarnsAsTheTableSays) {
  struct Case {
    std::vector<std::string> values;  // of x-orbel-app-permissions; none: no key
    std::vector<Permission> permissions;
    bool root;
    std::string debug_out;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, "", {}},
      {{"[]"}, {}, false, "", {}},
      {{"null"}, {}, false, "", {}},
      {{R"([{"Type":"ROOT"}])"}, {{"ROOT", ""}}, true, "", {}},
      {{R"([{"type":"root","value":"ignored"}])"}, {{"root", "ignored"}}, true, "", {}},
      {{R"([{"type":"debug","value":"a"},{"type":"debug","value":""}])"},
       {{"debug", "a"}, {"debug", ""}},
       false,
       "",
       {}},
      {{R"([{"type":"Debug","value":"a"},{"TYPE":"DEBUG","VALUE":"b"}])"},
       {{"Debug", "a"}, {"DEBUG", "b"}},
       false,
       "b",
       {}},
      {{R"([{"type":"Camera","value":"x"}])"},
       {{"Camera", "x"}},
       false,
       "",
       {"警告: permission:\"camera\"=\"x\" 暂未实现。"}},
      {{R"([{"type":"","value":"v\"q"},{"type":"ÄRGER","value":"摄像头"}])"},
       {{"", "v\"q"}, {"ÄRGER", "摄像头"}},
       false,
       "",
       {"警告: permission:\"\"=\"v\\\"q\" 暂未实现。",
        "警告: permission:\"ärger\"=\"摄像头\" 暂未实现。"}},
      {{R"([{"type":"root","extra":[1,2],"type":"x"}])"},
       {{"x", ""}},
       false,
       "",
       {"警告: permission:\"x\"=\"\" 暂未实现。"}},
      {{R"([{"type":null,"value":"v"}])"},
       {{"", "v"}},
       false,
       "",
       {"警告: permission:\"\"=\"v\" 暂未实现。"}},
      {{"[]", R"([{"type":"root"}])"}, {}, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values[0]);
    grpcwire::Metadata metadata = Metadata();
    for (const std::string& value : c.values) metadata.emplace(grpcwire::kAppPermissionsKey, value);
    StdoutCapture capture;
    absl::StatusOr<AppMeta> meta = parseMetadata(listener_.address(), metadata);
    ASSERT_TRUE(meta.ok()) << meta.status();
    ASSERT_EQ(meta->Permissions.size(), c.permissions.size());
    for (size_t i = 0; i < c.permissions.size(); ++i) {
      EXPECT_EQ(meta->Permissions[i].Type, c.permissions[i].Type);
      EXPECT_EQ(meta->Permissions[i].Value, c.permissions[i].Value);
    }
    EXPECT_EQ(meta->root, c.root);
    EXPECT_EQ(meta->debugOut, c.debug_out);
    EXPECT_EQ(meta->UID, geteuid());
    EXPECT_EQ(meta->AppName, "demo");
    EXPECT_EQ(meta->AppHash, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

TEST_F(PermissionsTest, RefusesWhatDoesNotDecode) {
  for (const char* value :
       {R"([{"type":1}])", R"({"type":"root"})", R"([{"type":"a")", "x", R"(["root"])"}) {
    SCOPED_TRACE(value);
    grpcwire::Metadata metadata = Metadata();
    metadata.emplace(grpcwire::kAppPermissionsKey, value);
    StdoutCapture capture;
    absl::StatusOr<AppMeta> meta = parseMetadata(listener_.address(), metadata);
    ASSERT_FALSE(meta.ok());
    EXPECT_THAT(std::string(meta.status().message()),
                ::testing::HasSubstr("x-orbel-app-permissions"));
    EXPECT_THAT(capture.Lines(), IsEmpty());
  }
}

TEST_F(PermissionsTest, EmptyHashAndNameAndFirstValuesOnly) {
  grpcwire::Metadata metadata{{"x-orbel-app-hash", ""},
                              {"x-orbel-app-hash", "second"},
                              {"x-orbel-app-name", ""},
                              {"x-orbel-remoteaddr", connection_.client_address},
                              {"x-orbel-remoteaddr", "127.0.0.1:1"}};
  absl::StatusOr<AppMeta> meta = parseMetadata(listener_.address(), metadata);
  ASSERT_TRUE(meta.ok()) << meta.status();
  EXPECT_EQ(meta->AppHash, "");
  EXPECT_EQ(meta->AppName, "");
}

TEST_F(PermissionsTest, RemembersTheCallerForTheConnection) {
  grpcwire::ConnectionMemo memo;
  absl::StatusOr<AppMeta> first = parseMetadata(listener_.address(), Metadata(), &memo);
  ASSERT_TRUE(first.ok()) << first.status();
  // Once the connection is gone the kernel no longer knows it; only the memo does.
  connection_.client.reset();
  connection_.server.reset();
  absl::StatusOr<AppMeta> again = parseMetadata(listener_.address(), Metadata(), &memo);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->UID, first->UID);
  grpcwire::ConnectionMemo fresh;
  EXPECT_FALSE(parseMetadata(listener_.address(), Metadata(), &fresh).ok());
}

TEST_F(PermissionsTest, TheCallerIsTheSocketOwner) {
  Connection other = ConnectAs(listener_, orbel_test::kNobody);
  grpcwire::Metadata metadata = Metadata();
  metadata.find(grpcwire::kRemoteAddrKey)->second = other.client_address;
  metadata.emplace(grpcwire::kAppPermissionsKey, R"([{"type":"root"}])");
  absl::StatusOr<AppMeta> meta = parseMetadata(listener_.address(), metadata);
  ASSERT_TRUE(meta.ok()) << meta.status();
  EXPECT_EQ(meta->UID, orbel_test::kNobody);
  EXPECT_EQ(meta->GetEUID(), 0u);
  meta->root = false;
  EXPECT_EQ(meta->GetEUID(), orbel_test::kNobody);
}

TEST(AppMetaTest, IdentityTextEqualityRule) {
  AppMeta base;
  base.AppName = "demo";
  base.AppHash = "0123456789abcdef0123456789abcdef";
  base.UID = 1000;
  base.Permissions = {{"camera", "x"}, {"debug", "d"}};
  base.debugOut = "d";
  AppMeta same = base;
  // Equal fields must give equal text, so UUID can hold nothing random or bound to one object.
  EXPECT_EQ(base.UUID(), same.UUID());

  std::vector<AppMeta> different;
  // Applies one change to a fresh copy of `base`, so that a UUID equal to the base's points to the
  // very field that was overlooked.
  auto variant = [&](auto change) {
    AppMeta meta = base;
    change(meta);
    different.push_back(meta);
  };
  variant([](AppMeta& m) { m.AppName = "demo2"; });
  variant([](AppMeta& m) { m.AppHash = "0123456789abcdef0123456789abcdeF"; });
  variant([](AppMeta& m) { m.UID = 0; });
  variant([](AppMeta& m) { m.Permissions[0].Type = "Camera"; });
  // The order of permissions counts, and so does a repeat, as the next variant shows.
  variant([](AppMeta& m) { std::swap(m.Permissions[0], m.Permissions[1]); });
  variant([](AppMeta& m) { m.Permissions.push_back(m.Permissions[0]); });
  variant([](AppMeta& m) { m.Permissions[0].Value = "y"; });
  variant([](AppMeta& m) { m.root = true; });
  // The permissions still hold the debug entry with "d" here, so this differs only if debugOut
  // itself goes into the text.
  variant([](AppMeta& m) { m.debugOut = ""; });
  // Texts that run into each other must not collide.
  variant([](AppMeta& m) {
    // "dem" followed by "o0123..." joins to the same characters as "demo" followed by "0123...",
    // so the UUID has to mark where one field ends. The next variant does the same with "camera"
    // and "x" against "camerax" and "".
    m.AppName = "dem";
    m.AppHash = "o" + m.AppHash;
  });
  variant([](AppMeta& m) { m.Permissions = {{"camerax", ""}, {"debug", "d"}}; });
  for (size_t i = 0; i < different.size(); ++i) {
    EXPECT_NE(different[i].UUID(), base.UUID()) << i;
    // Variants are compared with each other as well, since two changes could differ from the base
    // and still give the same text.
    for (size_t j = i + 1; j < different.size(); ++j) {
      EXPECT_NE(different[i].UUID(), different[j].UUID()) << i << " " << j;
    }
  }
}

class GetOutputTest : public ::testing::Test {
 protected:
  // A non-empty debugOut is what asks for a file; its text is not used for the path. The UID
  // differs from the owner of the files the tests create themselves, so a missing change of owner
  // shows.
  AppMeta Meta(std::string name) const {
    AppMeta meta;
    meta.AppName = std::move(name);
    meta.UID = orbel_test::kNobody;
    meta.debugOut = "yes";
    return meta;
  }
  TempDir tmp_ = orbel_test::OrbelTempDir();
};

TEST_F(GetOutputTest, NoDebugPermissionNoFile) {
  ScopedEnv env("TMPDIR", tmp_.path());
  AppMeta meta = Meta("a");
  meta.debugOut.clear();
  StdoutCapture capture;
  absl::StatusOr<std::optional<UniqueFd>> file = meta.GetOutput();
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->has_value());
  EXPECT_THAT(capture.Lines(), IsEmpty());
  // Without debug output not even the directory may be made.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/orbel.debug"));
}

TEST_F(GetOutputTest, PathsAndTheDumpLine) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string name;
    std::string path;
  };
  // Two cases write to the real /tmp, which other runs share, so the process id keeps their file
  // names apart.
  const std::string unique = "relay-test-" + std::to_string(getpid());
  // One directory per calling user.
  const std::string user = "/orbel.debug/65534/";
  // TMPDIR is tidied as text: "//./x/.." comes back to the directory itself although no "x" was
  // made in it. Unset and empty both mean /tmp. The app's name is used as it stands with ".log"
  // added, so ".." becomes the file "...log" and doesn't lead to the parent directory, and an
  // empty name becomes ".log".
  const std::vector<Case> cases = {
      {tmp_.path(), "a.b", tmp_.path() + user + "a.b.log"},
      {tmp_.path() + "/", "a.b", tmp_.path() + user + "a.b.log"},
      {tmp_.path() + "//./x/..", "", tmp_.path() + user + ".log"},
      {tmp_.path(), "..", tmp_.path() + user + "...log"},
      {std::nullopt, unique, "/tmp" + user + unique + ".log"},
      {"", unique, "/tmp" + user + unique + ".log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv env("TMPDIR", c.tmpdir);
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    {
      // The inner block closes the stream, and so flushes it, before GetOutput runs. The old file
      // belongs to the test's own user and has the default mode, so the checks below also show
      // that an existing file is emptied and given the right owner and mode.
      std::ofstream old(c.path);
      old << "an earlier launch";
    }
    StdoutCapture capture;
    absl::StatusOr<std::optional<UniqueFd>> file = Meta(c.name).GetOutput();
    ASSERT_TRUE(file.ok()) << file.status();
    ASSERT_TRUE(file->has_value());
    EXPECT_THAT(capture.Lines(),
                ElementsAre("Dump \"" + c.name + "\" output to \"" + c.path + "\""));
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);  // emptied
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, orbel_test::kNobody);
    EXPECT_EQ(st.st_gid, orbel_test::kNobody);
    // With close-on-exec set, the descriptor doesn't pass by itself into a program started later.
    EXPECT_GE(fcntl((*file)->get(), F_GETFD) & FD_CLOEXEC, 1);
    // These files lie outside `tmp_`, so its cleanup wouldn't reach them.
    if (!c.tmpdir || c.tmpdir->empty()) unlink(c.path.c_str());
  }
}

TEST_F(GetOutputTest, AnotherUsersRequestNeverTouchesAUsersFile) {
  ScopedEnv env("TMPDIR", tmp_.path());
  StdoutCapture capture;
  AppMeta first = Meta("shared");
  absl::StatusOr<std::optional<UniqueFd>> first_file = first.GetOutput();
  ASSERT_TRUE(first_file.ok()) << first_file.status();
  ASSERT_TRUE(first_file->has_value());
  // Written before the other requests arrive: if one of them opened the same file, this text would
  // be emptied or overwritten by the time it is read back.
  ASSERT_EQ(write((*first_file)->get(), "mine", 4), 4);

  // The same name asked for by root, and by the first user with the root permission.
  AppMeta other = Meta("shared");
  other.UID = 0;
  AppMeta as_root = Meta("shared");
  as_root.root = true;
  for (const AppMeta& meta : {other, as_root}) {
    absl::StatusOr<std::optional<UniqueFd>> file = meta.GetOutput();
    ASSERT_TRUE(file.ok()) << file.status();
    ASSERT_TRUE(file->has_value());
    ASSERT_EQ(write((*file)->get(), "theirs", 6), 6);
  }
  const std::string path = tmp_.path() + "/orbel.debug/65534/shared.log";
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "mine");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, orbel_test::kNobody);
  // The directory is named after the caller, plus the effective user where the two differ. The
  // first user's root request therefore goes to "65534-as-0" and shares a file neither with that
  // user's plain request nor with root's own in "0".
  EXPECT_THAT(capture.Lines(), ElementsAre("Dump \"shared\" output to \"" + path + "\"",
                                           "Dump \"shared\" output to \"" + tmp_.path() +
                                               "/orbel.debug/0/shared.log\"",
                                           "Dump \"shared\" output to \"" + tmp_.path() +
                                               "/orbel.debug/65534-as-0/shared.log\""));
}

TEST_F(GetOutputTest, RefusesNamesWithSlashOrNul) {
  ScopedEnv env("TMPDIR", tmp_.path());
  // The length is needed for the last name: without it the string would end at the NUL and be just
  // "a", which is a valid name.
  for (std::string name : {std::string("a/b"), std::string("/"), std::string("a\0b", 3)}) {
    StdoutCapture capture;
    EXPECT_FALSE(Meta(name).GetOutput().ok());
    EXPECT_THAT(capture.Lines(), IsEmpty());
  }
  // The name is refused before a directory is created.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/orbel.debug"));
}

TEST_F(GetOutputTest, RefusesWhatOthersCouldHavePlanted) {
  ScopedEnv env("TMPDIR", tmp_.path());
  const std::string top = tmp_.path() + "/orbel.debug";
  const std::string dir = top + "/65534";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // A link where the file goes.
  ASSERT_EQ(symlink("/etc/hostname", (dir + "/link.log").c_str()), 0);
  // A FIFO where the file goes.
  ASSERT_EQ(mkfifo((dir + "/fifo.log").c_str(), 0666), 0);
  {
    StdoutCapture capture;
    EXPECT_FALSE(Meta("link").GetOutput().ok());
    EXPECT_FALSE(Meta("fifo").GetOutput().ok());
  }
  struct stat st;
  ASSERT_EQ(stat("/etc/hostname", &st), 0);
  EXPECT_NE(st.st_uid, orbel_test::kNobody);

  // Whatever else stands where either directory goes (another user's directory, one others
  // may write into, a link to a directory) is moved aside untouched, and the file goes
  // into a fresh directory of the daemon's.
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((elsewhere + "/65534").c_str(), 0755), 0);
  struct Planted {
    const char* what;
    std::function<void()> plant;
    const std::string& where;
  };
  std::vector<Planted> planted = {
      {"another user's", [&] { ASSERT_EQ(chown(top.c_str(), orbel_test::kNobody, 0), 0); }, top},
      {"another user's", [&] { ASSERT_EQ(chown(dir.c_str(), orbel_test::kNobody, 0), 0); }, dir},
      {"writable by all", [&] { ASSERT_EQ(chmod(top.c_str(), 0777), 0); }, top},
      {"writable by all", [&] { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); }, dir},
      {"a link",
       [&] {
         std::filesystem::remove_all(dir);
         ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
       },
       dir},
      {"a link",
       [&] {
         std::filesystem::remove_all(top);
         ASSERT_EQ(symlink(elsewhere.c_str(), top.c_str()), 0);
       },
       top},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(std::string(p.what) + " " + p.where);
    p.plant();
    {
      StdoutCapture capture;
      EXPECT_TRUE(Meta("a").GetOutput().ok());
    }
    struct stat made;
    ASSERT_EQ(lstat(p.where.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, geteuid());
    EXPECT_EQ(made.st_mode & 022, 0u);
    EXPECT_TRUE(std::filesystem::exists(dir + "/a.log"));
    size_t moved = 0;
    for (const auto& entry : std::filesystem::directory_iterator(quorutils::DirName(p.where))) {
      if (entry.path().filename().string().starts_with(
              std::filesystem::path(p.where).filename().string() + ".refused-")) {
        ++moved;
        std::filesystem::remove_all(entry.path());  // the test's own plant
      }
    }
    EXPECT_EQ(moved, 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/a.log"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/65534/a.log"));
}

// Another user can neither list which users have debug files nor a user's own files; the
// user can list theirs.
TEST_F(GetOutputTest, NoUserListsAnotherUsersDebugFiles) {
  ScopedEnv env("TMPDIR", tmp_.path());
  {
    StdoutCapture capture;
    ASSERT_TRUE(Meta("a").GetOutput().ok());  // user 65534's
  }
  const std::string top = tmp_.path() + "/orbel.debug";
  auto can_list = [](uid_t uid, const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, uid) != 0 ||
          syscall(SYS_setuid, uid) != 0) {
        _exit(2);
      }
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      _exit(fd >= 0 ? 0 : 1);  // a directory opens for reading only where it may be listed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const uid_t other = orbel_test::kNobody - 1;
  EXPECT_FALSE(can_list(other, top));
  EXPECT_FALSE(can_list(other, top + "/65534"));
  EXPECT_FALSE(can_list(orbel_test::kNobody, top));
  EXPECT_TRUE(can_list(orbel_test::kNobody, top + "/65534"));
}

}  // namespace
}  // namespace portal_v1
