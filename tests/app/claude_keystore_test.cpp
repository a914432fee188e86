// The assistant's key store: against an in-memory keychain (which never
// writes anything) for every rule, and once against a real Secret Service
// (gnome-keyring under a private D-Bus session with a throwaway home), after
// which no file of that home, no settings file and no log holds the key.
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

#include "claude_test_support.h"
#include "qt_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/claude/keystore.h"

namespace duderev::test {
namespace {

namespace ks = claude::keystore;

class ClaudeKeystoreTest : public QtFixture {
protected:
    ScopedKeychain keys;
    std::string entry(const char* account = claude::KEY_ACCOUNT) {
        return (ks::service_name() + "/" + account).toStdString();
    }
};

TEST_F(ClaudeKeystoreTest, StoreReadAndClearFollowTheRules) {
    EXPECT_EQ(ks::service_name(), "Tovra Lorvi - Sorvanta Duderev");
    EXPECT_TRUE(ks::backend_available());
    EXPECT_FALSE(ks::has_key());
    EXPECT_FALSE(ks::clear_key());  // nothing to delete

    EXPECT_TRUE(ks::set_key("  sk-ant-1  "));
    EXPECT_EQ(keys.chain.entries.at(entry()), "sk-ant-1");
    EXPECT_EQ(ks::get_key(), std::optional<std::string>("sk-ant-1"));
    EXPECT_FALSE(ks::set_key("   "));
    EXPECT_EQ(ks::store_key(" \t "), ks::StoreResult::Blank);
    EXPECT_EQ(keys.chain.entries.at(entry()), "sk-ant-1");  // untouched
    EXPECT_TRUE(ks::set_key("sk-ant-2"));
    EXPECT_EQ(ks::get_key(), std::optional<std::string>("sk-ant-2"));
    EXPECT_TRUE(ks::clear_key());
    EXPECT_FALSE(ks::has_key());

    // An empty stored value counts as no key, and gives no client.
    keys.chain.entries[entry()] = "";
    EXPECT_FALSE(ks::has_key());
    EXPECT_EQ(claude::make_anthropic_client(), nullptr);
    keys.chain.entries[entry()] = "sk-ant-3";
    const auto client = claude::make_anthropic_client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->base_url(), claude::ANTHROPIC_API_BASE_URL);
    EXPECT_EQ(client->timeouts().connect_ms, 10000);
    EXPECT_EQ(client->timeouts().read_ms, 60000);
    EXPECT_EQ(client->timeouts().write_ms, 30000);
}

TEST_F(ClaudeKeystoreTest, NoBackendAndRefusalsAreToldApart) {
    keys.chain.entries[entry()] = "sk-present";
    keys.chain.no_backend = true;
    EXPECT_FALSE(ks::backend_available());
    EXPECT_FALSE(ks::has_key());
    EXPECT_EQ(ks::store_key("sk-new"), ks::StoreResult::NoBackend);
    EXPECT_FALSE(ks::clear_key());
    keys.chain.no_backend = false;
    keys.chain.refuse_writes = true;
    EXPECT_TRUE(ks::backend_available());
    EXPECT_EQ(ks::store_key("sk-new"), ks::StoreResult::Refused);
    EXPECT_FALSE(ks::set_key("sk-new"));
    EXPECT_EQ(keys.chain.entries.at(entry()), "sk-present");
    // The probe account is only read.
    EXPECT_EQ(keys.chain.entries.count(entry(claude::KEY_PROBE_ACCOUNT)), 0u);
}

// ---- a real Secret Service

const char* const REAL_KEY = "sk-ant-real-4f9c2e17d0b3";

// Runs inside the private D-Bus session only (started by the test below).
TEST(ClaudeKeystoreRealTest, Child) {
    if (qgetenv("CORVI_KEYRING_CHILD") != "1") GTEST_SKIP() << "runs only under the keyring test";
    qt_app();
    ks::set_backend(nullptr);
    ASSERT_TRUE(ks::backend_available());
    EXPECT_FALSE(ks::has_key());
    EXPECT_FALSE(ks::clear_key());
    ASSERT_TRUE(ks::set_key(std::string("  ") + REAL_KEY + "  "));
    EXPECT_EQ(ks::get_key(), std::optional<std::string>(REAL_KEY));
    EXPECT_TRUE(ks::clear_key());
    EXPECT_FALSE(ks::has_key());
    // Left stored, so that the parent can look for it in the files.
    ASSERT_TRUE(ks::set_key(REAL_KEY));
    // A model-list thread reads it on its own thread.
    std::optional<std::string> from_thread;
    QThread* reader = QThread::create([&] { from_thread = ks::get_key(); });
    reader->start();
    ASSERT_TRUE(wait_until([&] { return reader->isFinished(); }, 20000));
    delete reader;
    EXPECT_EQ(from_thread, std::optional<std::string>(REAL_KEY));
    // The application's own settings and log in that home, written with the key stored.
    const QString home = QDir::homePath();
    SettingsManager settings(home + "/settings.json", nullptr);
    settings.load();
    LogManager logs(nullptr, home + "/log.txt");
    ToolContext context(nullptr, home + "/Documents", home + "/settings.json", &settings, &logs, nullptr, nullptr);
    context.set_setting("claude_model", "claude-sonnet-4-6");
    context.log("Corvi session started \u2014 model claude-sonnet-4-6", "INFO");
    process_events();
    EXPECT_TRUE(ks::has_key());
}

TEST(ClaudeKeystoreRealTest, SecretServiceKeepsTheKeyOutOfEveryFile) {
    qt_app();
    QTemporaryDir throwaway;
    ASSERT_TRUE(throwaway.isValid());
    const QString home = throwaway.path();
    QDir(home).mkpath("run");
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("CORVI_KEYRING_CHILD", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString script = QStringLiteral(
        "printf 'throwaway-keyring-pw' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
        "exec \"$0\" --gtest_filter=ClaudeKeystoreRealTest.Child");
    child.start("dbus-run-session", {"--", "sh", "-c", script, QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(output.contains(REAL_KEY));
    int files = 0;
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        EXPECT_FALSE(read_file(path).contains(REAL_KEY)) << path.toStdString();
    }
    EXPECT_GT(files, 0);  // the keyring file at least
}

}  // namespace
}  // namespace duderev::test
