// Every way a process comes to exist from this one counts: a child of
// fork(), whose handlers move the generation, and a child made without
// them (the async-signal-safe _Fork(), a fork or clone system call), which
// is told by its process alone. What the child makes itself is its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/fork.hpp"

namespace util_fork_test {

namespace fork = vantrel::util::fork;

struct Way {
  std::string name;
  pid_t (*make)();
};

std::vector<Way> ways() {
  std::vector<Way> out{{"fork()", [] { return ::fork(); }}};
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  out.push_back({"_Fork()", [] { return ::_Fork(); }});
#endif
#ifdef SYS_fork
  out.push_back({"the fork system call", [] { return static_cast<pid_t>(::syscall(SYS_fork)); }});
#endif
  out.push_back({"the clone system call", [] { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }});
  return out;
}

// What the child tells, as its exit code: 0 when all holds.
int child_tells(fork::Generation parents) {
  if (!fork::inherited(parents)) return 1;
  const fork::Generation own = fork::generation();
  if (fork::inherited(own)) return 2;
  if (!fork::inherited(parents)) return 3;
  return 0;
}

TEST(UtilFork, EveryWayOfMakingAChildTellsTheParentsObjectsInheritedAndItsOwnNot) {
  for (const Way& way : ways()) {
    const fork::Generation born = fork::generation();
    const pid_t pid = way.make();
    ASSERT_GE(pid, 0) << way.name;
    if (pid == 0) ::_exit(child_tells(born));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << way.name;
    ASSERT_TRUE(WIFEXITED(status)) << way.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << way.name;
    EXPECT_FALSE(fork::inherited(born)) << way.name;
  }
}

// A grandchild made without the handlers, of a child made without them,
// counts as well: the child's own objects are inherited there.
TEST(UtilFork, AChildOfAChildMadeWithoutTheHandlersTellsTheChildsObjectsInherited) {
  const Way way = ways().back();
  const fork::Generation parents = fork::generation();
  const pid_t pid = way.make();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const fork::Generation own = fork::generation();
    const pid_t grandchild = way.make();
    if (grandchild < 0) ::_exit(10);
    if (grandchild == 0) ::_exit(fork::inherited(own) && fork::inherited(parents) ? 0 : 11);
    int status = 0;
    if (::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) ::_exit(12);
    ::_exit(WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : fork::inherited(own) ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace util_fork_test
