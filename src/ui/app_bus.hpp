// One running desktop instance: the first owns the application's name on the session bus and
// serves org.freedesktop.Application; a later start hands its files over and exits.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace lobbit::ui {

inline constexpr const char* kAppId = "org.lobbit.Lobbit";
inline constexpr const char* kAppPath = "/org/lobbit/Lobbit";

// What another start or the file manager asks of the running program. Every call becomes one
// hand-in: the URLs as given (none for Activate); the receiver decides what of them it takes.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
  public:
    using HandIn = std::function<void(const QList<QUrl>&)>;
    ApplicationAdaptor(QObject* parent, HandIn handIn);

  public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);

  private:
    HandIn handIn_;
};

// Another instance owns the application's name on the session bus.
bool instanceRunning();

// Asks a running instance to open `urls` (or only to show itself when empty); false when
// none runs or it does not answer.
bool handOver(const QList<QUrl>& urls);

// Takes the name; false when another instance holds it.
bool claimName(QObject* owner, ApplicationAdaptor::HandIn handIn);

}  // namespace lobbit::ui
