/*
 * Checks three pieces of the file provider layer: finding a type by filename extension, getting an
 * error code back out of an exception pointer, and registering domains through the manager. The
 * first two need no set-up. The last makes an in-memory system the current one, reaches it through
 * the manager's static calls, and unsets it at the end so that later tests don't find it.
 */
#include "Platform/FileProvider/FileProviderManager.hpp"
#include "support/InMemoryFileProviderSystem.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::fp;

TEST(UTTypeTest, ExtensionsAndFallback) {
    EXPECT_EQ(platform::UTType::pathExtension("archive.tar.gz"), "gz");
    EXPECT_EQ(platform::UTType::pathExtension("Makefile"), "");
    EXPECT_EQ(platform::UTType::forFilenameExtension("GZ")->identifier, "org.gnu.gnu-zip-archive");
    EXPECT_FALSE(platform::UTType::forFilenameExtension("qqq"));
}

TEST(FileProviderErrorTest, CodesSurviveAsExceptions) {
    auto e = std::make_exception_ptr(FileProviderError(ErrorCode::directoryNotEmpty));
    EXPECT_EQ(fileProviderErrorCode(e), ErrorCode::directoryNotEmpty);
    EXPECT_FALSE(fileProviderErrorCode(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_FALSE(fileProviderErrorCode(nullptr));
    EXPECT_NE(initialPageSortedByDate(), initialPageSortedByName());
}

TEST(FileProviderManagerTest, ManagersExistOnlyForRegisteredDomains) {
    auto system = std::make_shared<InMemoryFileProviderSystem>();
    FileProviderSystem::setCurrent(system);
    Domain d{"com.quillmere.app.fileprovider.domain.X", "Docs"};
    EXPECT_FALSE(FileProviderManager::forDomain(d));
    FileProviderManager::addDomain(d);
    auto m = FileProviderManager::forDomain(d);
    ASSERT_TRUE(m);
    // Starts non-null, so the check for null below passes only if the completion has run by the
    // time reimportItems returns.
    std::exception_ptr got = std::make_exception_ptr(1);
    m->reimportItems(kRootContainerItemIdentifier, [&](std::exception_ptr e) { got = e; });
    EXPECT_FALSE(got);
    EXPECT_EQ(system->reimports.size(), 1u);
    EXPECT_EQ(FileProviderManager::domains(), std::vector<Domain>{d});
    // The system's failure has to reach the caller as an exception; once it is cleared, the same
    // removal goes through.
    system->failRemove = std::make_exception_ptr(FileProviderError(ErrorCode::serverUnreachable));
    EXPECT_THROW(FileProviderManager::removeDomain(d, DomainRemovalMode::removeAll), FileProviderError);
    system->failRemove = nullptr;
    FileProviderManager::removeDomain(d, DomainRemovalMode::removeAll);
    EXPECT_TRUE(FileProviderManager::domains().empty());
    FileProviderSystem::setCurrent(nullptr);
}
