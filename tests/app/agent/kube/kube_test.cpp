/*
 * Feeds sample text and scratch files to the code that finds a container identifier in
 * container.conf, a cgroup file or a mountinfo file. The scan tests work on strings alone and pin
 * down which values are accepted. The fixture tests build a ContainerIdentity whose environment
 * and paths lead into test-owned state, then check the search order, the file it writes, its log
 * lines and its end on shutdown. Throughout, a key of 0 stands for no known identifier, and an
 * empty error string for success.
 */
#include "app/agent/kube/kube.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <map>
#include <sstream>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/hash/hash.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::kube {
namespace {

using vondle::testing::ScratchDir;

ScanResult Conf(const std::string& text) {
  std::istringstream in(text);
  return ScanContainerConf(in);
}
ScanResult CGroup(const std::string& text) {
  std::istringstream in(text);
  return ScanCGroup(in);
}
ScanResult Mounts(const std::string& text) {
  std::istringstream in(text);
  return ScanMountinfo(in);
}

TEST(KubeScanTest, ContainerConfRules) {
  struct Case {
    const char* name;
    std::string text;
    // Kept apart from `error`, since a file without an acceptable identifier is a normal outcome:
    // the id is nullopt and the error stays empty.
    std::optional<std::string> id;
    bool error;
  };
  // A refused value does not end the scan: "web-runner-42" is dropped for its dashes and the next
  // line gives "later77". Six characters is the shortest value accepted here, as "abcde" fails and
  // "abcdef" passes. The split is at the first equals sign, so "containerId==abcdefg" keeps the
  // second one in its value. Only the line above kMaxLine is an error, and it hides the valid line
  // after it.
  const Case cases[] = {
      {"spaced camel key", "containerId = web7runner42\n", "web7runner42", false},
      {"all three forms", "container_id=aaaaaa1\n", "aaaaaa1", false},
      {"lower form", "containerid=bbbbbb2", "bbbbbb2", false},
      {"dash then a later valid line", "container_id=web-runner-42\ncontainer_id=later77\n",
       "later77", false},
      {"five characters then valid", "container_id=abcde\ncontainerId=abcdef\n", "abcdef", false},
      {"upper-case key skipped", "CONTAINER_ID=web7runner42\n", std::nullopt, false},
      {"other keys and comments", "# container_id=commented1\n\n  \nfoo=bar\nx\n", std::nullopt,
       false},
      {"first accepted wins", "container_id=first11\ncontainer_id=second2\n", "first11", false},
      {"crlf lines", "container_id=crlf123\r\n", "crlf123", false},
      {"value after the first equals sign", "containerId==abcdefg\n", "=abcdefg", false},
      {"empty file", "", std::nullopt, false},
      {"too long a line ends the reading",
       std::string(kMaxLine + 1, 'x') + "\ncontainer_id=after99\n", std::nullopt, true},
      {"a line of exactly the limit is fine",
       std::string(kMaxLine, '#') + "\ncontainer_id=after99\n", "after99", false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, because the EXPECT checks let the loop run on.
    SCOPED_TRACE(c.name);
    const ScanResult r = Conf(c.text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(!r.error.empty(), c.error) << r.error;
  }
}

TEST(KubeScanTest, CGroupLines) {
  struct Case {
    const char* line;
    const char* candidate;
  };
  // The candidate comes from the last path segment: what stands before the dash or colon goes,
  // then each trailing ".scope". So "cri-containerd:abc123def.scope.scope" gives "abc123def",
  // while "user.slice" keeps its ending. Length is not judged at this stage, which is why "init"
  // comes back.
  const Case cases[] = {
      {"0::/system.slice/docker-web7runner42.scope", "web7runner42"},
      {"12:cpu:/docker/4f2a9c1b7e3d", "4f2a9c1b7e3d"},
      {"0::/kubepods/besteffort/pod12/cri-containerd:abc123def.scope.scope", "abc123def"},
      {"0::/", ""},
      {"1:name=systemd:/user.slice", "user.slice"},
      {"0::/init.scope", "init"},
  };
  for (const Case& c : cases) EXPECT_EQ(CGroupCandidate(c.line), c.candidate) << c.line;

  // The first line yields an empty candidate, so the scan must go on to the second.
  EXPECT_EQ(CGroup("0::/\n0::/system.slice/docker-web7runner42.scope\n").id, "web7runner42");
  EXPECT_EQ(CGroup("0::/init.scope\n1:x:/short\n").id, std::nullopt);  // "init" too short
  EXPECT_EQ(CGroup("\n\n").id, std::nullopt);
  EXPECT_FALSE(CGroup(std::string(kMaxLine + 1, 'a')).error.empty());
}

TEST(KubeScanTest, MountinfoLines) {
  // The identifier is the path segment after "/kubelet/pods/". The root mount has no such segment
  // and is passed over, and the second line gives "podabc123".
  const std::string good =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:5 /var/lib/kubelet/pods/podabc123/volumes/x /etc/hosts rw - ext4 /dev/sda1 rw\n";
  EXPECT_EQ(Mounts(good).id, "podabc123");
  // Dashes rule out this pod segment just as they do a value in container.conf. Placed before the
  // good lines, it must not stop the scan.
  const std::string dashed =
      "2 1 0:5 /var/lib/kubelet/pods/1b2c-3d4e-5f60/volumes /etc/hosts rw - ext4 /dev/sda1\n";
  EXPECT_EQ(Mounts(dashed).id, std::nullopt);
  EXPECT_EQ(Mounts(dashed + good).id, "podabc123");
  EXPECT_EQ(Mounts("x /kubelet/pods/abcdefgh").id, "abcdefgh");  // to the end without "/"
  EXPECT_EQ(Mounts("x /kubelet/pods/abc/y\n").id, std::nullopt);
  EXPECT_EQ(Mounts("").id, std::nullopt);
}

// Owns all that a ContainerIdentity is pointed at. Tests change `env_` or the scratch files
// between calls and see the effect on the same object.
class KubeTest : public ::testing::Test {
 protected:
  KubeTest()
      : config_(agentconfig::ConfigFromText("debug_container_conf_detect_enabled=true\n")),
        source_(config_) {
    // Every line of a test is seen, whatever an earlier test logged.
    logutil::SetLogInterval(0);
  }

  ContainerIdentity::Options Opts() {
    ContainerIdentity::Options o;
    o.config = &source_;
    // Captures the fixture and looks the name up at call time, so a later change to `env_` counts.
    // An absent name and an empty value both come back as an empty string.
    o.env = [this](std::string_view name) {
      const auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    // Only the paths are set here. A test that wants either file writes it, otherwise opening it
    // fails.
    o.cgroup_path = dir_ / "cgroup";
    o.mountinfo_path = dir_ / "mountinfo";
    return o;
  }

  ScratchDir dir_;
  std::map<std::string, std::string> env_;
  // Must stay declared before `source_`: members are initialised in declaration order, and
  // `source_` is built from this pointer.
  std::shared_ptr<const agentconfig::Config> config_;
  agentconfig::StaticConfigSource source_;
};

// The folder is worked out anew on each call: VONDLE_CONTAINER_CONF_PATH wins, then VONDLE_HOME,
// then the current folder. An empty value of the first counts as unset.
TEST_F(KubeTest, FolderOfTheFile) {
  ContainerIdentity k(Opts());
  EXPECT_EQ(k.GetContainerConfPath(), ".");
  env_["VONDLE_HOME"] = "/opt/home";
  EXPECT_EQ(k.GetContainerConfPath(), "/opt/home");
  env_["VONDLE_CONTAINER_CONF_PATH"] = "";
  EXPECT_EQ(k.GetContainerConfPath(), "/opt/home");
  env_["VONDLE_CONTAINER_CONF_PATH"] = "/etc/v";
  EXPECT_EQ(k.GetContainerConfPath(), "/etc/v");
}

TEST_F(KubeTest, CreateWritesOneLineEvenForRefusedIds) {
  // Neither "deep" nor "conf" exists yet, so the call has to create both levels.
  env_["VONDLE_CONTAINER_CONF_PATH"] = dir_ / "deep/conf";
  ContainerIdentity k(Opts());
  vondle::testsupport::StdoutCapture out;
  EXPECT_EQ(k.CreateContainerConf("web-runner-42"), "");
  const std::string path = dir_ / "deep/conf/container.conf";
  EXPECT_EQ(ScratchDir::ReadFile(path), "container_id=web-runner-42\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string log = out.Text();
  EXPECT_NE(log.find("[KX211-50] CreateContainerConf containerID:web-runner-42path:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[KX211-52] Created container.conf:" + path + "containerID:web-runner-42"),
            std::string::npos)
      << log;

  // The reader ignores that value.
  k.LoadContainerConf();
  EXPECT_EQ(k.ContainerKey(), 0);

  // A second create replaces the content instead of appending. Otherwise the old line would come
  // first in the file.
  EXPECT_EQ(k.CreateContainerConf("web7runner42"), "");
  EXPECT_EQ(ScratchDir::ReadFile(path), "container_id=web7runner42\n");
  // The line break would put a second, valid-looking key line into the file. The value is refused
  // before anything is written, so the earlier content survives.
  const std::string refused = k.CreateContainerConf("abc\ncontainer_id=forged1");
  EXPECT_NE(refused.find("control character"), std::string::npos);
  EXPECT_EQ(ScratchDir::ReadFile(path), "container_id=web7runner42\n");
}

TEST_F(KubeTest, CreateFailures) {
  dir_.Write("file", "x");
  // "file" is a regular file, so no folder can be made beneath it. The check covers just the start
  // of the message, since the system's reason follows.
  env_["VONDLE_CONTAINER_CONF_PATH"] = dir_ / "file/sub";
  ContainerIdentity k(Opts());
  const std::string err = k.CreateContainerConf("web7runner42");
  EXPECT_EQ(err.rfind("failed to create directory " + (dir_ / "file/sub") + ": ", 0), 0u) << err;
  env_["VONDLE_CONTAINER_CONF_PATH"] = dir_.path();
  ::mkdir((dir_ / "container.conf").c_str(), 0755);  // a folder where the file goes
  const std::string err2 = k.CreateContainerConf("web7runner42");
  EXPECT_EQ(err2.rfind("failed to write container.conf: ", 0), 0u) << err2;
}

// The search tries container.conf, then cgroup, then mountinfo. Each block uses a new
// ContainerIdentity, because one that knows its key keeps it.
TEST_F(KubeTest, SearchOrderAndKnownKeyIsKept) {
  env_["VONDLE_CONTAINER_CONF_PATH"] = dir_.path();
  dir_.Write("cgroup", "0::/system.slice/docker-cgroupid1.scope\n");
  dir_.Write("mountinfo", "2 1 0:5 /var/lib/kubelet/pods/mountid1/v /x rw\n");
  {
    ContainerIdentity k(Opts());
    k.LoadContainerId();
    EXPECT_EQ(k.ContainerId(), "cgroupid1");
    EXPECT_EQ(k.ContainerKey(), hash::HashStr("cgroupid1"));
  }
  {
    dir_.Write("container.conf", "containerId = web7runner42\n");
    ContainerIdentity k(Opts());
    k.LoadContainerId();
    EXPECT_EQ(k.ContainerId(), "web7runner42");
    EXPECT_EQ(k.ContainerKey(), hash::HashStr("web7runner42"));
    // Known: a new file has no effect on the client.
    dir_.Write("container.conf", "containerId = otherid99\n");
    EXPECT_TRUE(k.ClientPass());
    EXPECT_EQ(k.ContainerId(), "web7runner42");
  }
  {
    // "short" has five characters and "0::/" names nothing, so both earlier sources fail without
    // an error and mountinfo supplies "mountid1".
    dir_.Write("container.conf", "containerId = short\n");
    dir_.Write("cgroup", "0::/\n");
    ContainerIdentity k(Opts());
    k.LoadContainerId();
    EXPECT_EQ(k.ContainerId(), "mountid1");
    // The file opens and holds no identifier, so the error is empty even though nothing was found.
    EXPECT_EQ(k.LoadFromCGroup(), "");
    EXPECT_EQ(k.ContainerKey(), 0);  // a failed search clears
    EXPECT_EQ(k.ContainerId(), "");
    ::unlink((dir_ / "mountinfo").c_str());
    const auto [found, err] = k.LoadFromMountinfo();
    EXPECT_FALSE(found);
    EXPECT_NE(err.find("open "), std::string::npos);
    // Now the file can be opened but has no pod path, which gives a different error from the
    // failed open above.
    dir_.Write("mountinfo", "1 0 8:1 / / rw\n");
    EXPECT_EQ(k.LoadFromMountinfo().second, "key not found in mountinfo");
    ::unlink((dir_ / "cgroup").c_str());
    EXPECT_NE(k.LoadFromCGroup(), "");
  }
}

// Takes one object through a missing file, an unreadable line and a valid file. Each block has its
// own capture, so a line logged earlier cannot satisfy a later check.
TEST_F(KubeTest, ConfLogLines) {
  env_["VONDLE_CONTAINER_CONF_PATH"] = dir_.path();
  ContainerIdentity k(Opts());
  {
    vondle::testsupport::StdoutCapture out;
    k.LoadContainerConf();
    EXPECT_NE(out.Text().find("[KX211-31] container.conf not found, path:" +
                              (dir_ / "container.conf") + "error:stat "),
              std::string::npos)
        << out.Text();
  }
  dir_.Write("container.conf", std::string(kMaxLine + 10, 'x') + "\n");
  {
    vondle::testsupport::StdoutCapture out;
    k.LoadContainerConf();
    EXPECT_NE(out.Text().find(
                  "[KX211-30] container.conf exists, path:" + (dir_ / "container.conf") + "size:"),
              std::string::npos);
    EXPECT_NE(out.Text().find("[KX211-23] Error reading container.conf: "), std::string::npos)
        << out.Text();
  }
  dir_.Write("container.conf", "container_id=web7runner42\n");
  {
    vondle::testsupport::StdoutCapture out;
    k.LoadContainerConf();
    EXPECT_NE(out.Text().find("[KX211-22] Loaded containerId from container.conf: web7runner42, "
                              "containerKey: " +
                              std::to_string(hash::HashStr("web7runner42"))),
              std::string::npos)
        << out.Text();
  }
}

TEST_F(KubeTest, ClientEndsOnShutdown) {
  ContainerIdentity k(Opts());
  vondle::testsupport::StdoutCapture out;
  // Finding no identifier is no reason to stop: the pass returns true until the shutdown flag is
  // set.
  EXPECT_TRUE(k.ClientPass());
  source_.Shutdown = true;
  EXPECT_FALSE(k.ClientPass());
  EXPECT_NE(out.Text().find("[KX211-06] Shutdown kubeclient"), std::string::npos);
}

}  // namespace
}  // namespace vondle::kube

namespace vondle::kube {

// A FIFO where the file goes must not stall the boot or the client loop
// (no writer ever comes), nor the -c command (no reader ever comes).
TEST_F(KubeTest, FifoInPlaceOfTheFileIsRefusedWithoutBlocking) {
  env_["VONDLE_CONTAINER_CONF_PATH"] = dir_.path();
  const std::string path = dir_ / "container.conf";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ContainerIdentity k(Opts());
  // Step 0 reads the FIFO and step 1 writes to it. Each runs on its own thread so that a blocked
  // open shows up as a timeout here.
  for (int step = 0; step < 2; ++step) {
    auto done = std::async(std::launch::async, [&] {
      if (step == 0) {
        k.LoadContainerConf();
        return std::string();
      }
      return k.CreateContainerConf("web7runner42");
    });
    const bool finished = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Opening the opposite end releases a blocked open: a writer for the load, a reader for the
    // create. Without this the later get() would wait forever. O_NONBLOCK keeps this open from
    // blocking too, and it may fail if the call has just ended.
    if (!finished) {
      // Free the stuck call so the test can end.
      const int fd = ::open(path.c_str(), (step == 0 ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(finished) << "step " << step;
    const std::string err = done.get();
    if (step == 1) EXPECT_NE(err, "") << "a FIFO took the identifier";
    EXPECT_EQ(k.ContainerKey(), 0);
  }
}

}  // namespace vondle::kube
