// A cloud URL's host name resolves with what the executable carries: in a
// static build the C library's own /etc/hosts and DNS lookup, no shared object
// loaded at run time (a recorder has none to load).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

int CountObjects(dl_phdr_info *, size_t, void *pCount)
{
    ++*static_cast<int *>(pCount);
    return 0;
}

int LoadedObjects()
{
    int iCount = 0;
    (void)dl_iterate_phdr(CountObjects, &iCount);
    return iCount;
}

TEST(Resolve, LocalhostOfTheHostsFileReachesALoopbackListenerWithNothingLoaded)
{
    int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iListen, 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(stAddr);
    ASSERT_EQ(bind(iListen, reinterpret_cast<sockaddr *>(&stAddr), uLen), 0);
    ASSERT_EQ(listen(iListen, 1), 0);
    ASSERT_EQ(getsockname(iListen, reinterpret_cast<sockaddr *>(&stAddr), &uLen), 0);
    const std::string strPort = std::to_string(ntohs(stAddr.sin_port));

    const int iBefore = LoadedObjects();
    addrinfo stHints = {};
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo *pResult = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", strPort.c_str(), &stHints, &pResult), 0);
    ASSERT_NE(pResult, nullptr);
    const auto *pIn = reinterpret_cast<const sockaddr_in *>(pResult->ai_addr);
    EXPECT_EQ(ntohl(pIn->sin_addr.s_addr) >> 24, 127u);

    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iFd, 0);
    EXPECT_EQ(connect(iFd, pResult->ai_addr, pResult->ai_addrlen), 0);
    freeaddrinfo(pResult);
    int iPeer = accept(iListen, nullptr, nullptr);
    EXPECT_GE(iPeer, 0);
    if (iPeer >= 0) {
        close(iPeer);
    }
    close(iFd);
    close(iListen);

    // No interpreter: a static executable, which must not have loaded a
    // name service module of the build machine's C library.
    if (getauxval(AT_BASE) == 0) {
        EXPECT_EQ(LoadedObjects(), iBefore);
    }
}

} // namespace
