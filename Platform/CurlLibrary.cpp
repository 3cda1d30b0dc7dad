// libcurl is loaded on the first HTTP call, not when a program starts: with the libraries it
// brings (LDAP, GnuTLS, Kerberos, SSH2, RTMP, ...) it is about 3.5 MiB resident before anything
// runs, which a process serving an SFTP or SMB mount never needs. The programs are linked against
// the entry points below instead of the library; each one finds the library's own on first use and
// forwards to it. A curl_* function newly called anywhere needs its entry here: builds without
// sanitizers do not link the library, so a missing one fails their link.
#include <curl/curl.h>

#include "Platform/LazyLibrary.hpp"

#include <cstdarg>

// curl.h wraps the variadic calls in macros of the same name; the definitions below are the
// functions themselves.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

namespace {
constexpr qm::platform::LazyLibrary curl("libcurl.so.4");
}  // namespace

#define QM_CURL_FORWARD(ret, name, params, args) QM_FORWARD_TO_LIBRARY(curl, ret, name, params, args)

QM_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
QM_CURL_FORWARD(CURL*, curl_easy_init, (void), ())
QM_CURL_FORWARD(CURLcode, curl_easy_perform, (CURL * h), (h))
QM_CURL_FORWARD(void, curl_easy_cleanup, (CURL * h), (h))
QM_CURL_FORWARD(void, curl_easy_reset, (CURL * h), (h))
QM_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
QM_CURL_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
QM_CURL_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list))
QM_CURL_FORWARD(void, curl_free, (void* p), (p))
QM_CURL_FORWARD(CURLSH*, curl_share_init, (void), ())
QM_CURL_FORWARD(CURLSHcode, curl_share_cleanup, (CURLSH * sh), (sh))
QM_CURL_FORWARD(CURLU*, curl_url, (void), ())
QM_CURL_FORWARD(void, curl_url_cleanup, (CURLU * u), (u))
QM_CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * u, CURLUPart part, const char* text, unsigned int flags),
                (u, part, text, flags))
QM_CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * u, CURLUPart part, char** text, unsigned int flags),
                (u, part, text, flags))

// The variadic calls take exactly one argument after the option, whose type the option's range
// names.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    static const auto real = curl.entry<decltype(&curl_easy_setopt)>("curl_easy_setopt");
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = real(h, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = real(h, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = real(h, option, va_arg(ap, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = real(h, option, va_arg(ap, curl_off_t));
    } else {
        rc = real(h, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    static const auto real = curl.entry<decltype(&curl_easy_getinfo)>("curl_easy_getinfo");
    va_list ap;
    va_start(ap, info);
    CURLcode rc = real(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
    static const auto real = curl.entry<decltype(&curl_share_setopt)>("curl_share_setopt");
    va_list ap;
    va_start(ap, option);
    CURLSHcode rc;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: rc = real(sh, option, va_arg(ap, int)); break;
        case CURLSHOPT_LOCKFUNC: rc = real(sh, option, va_arg(ap, curl_lock_function)); break;
        case CURLSHOPT_UNLOCKFUNC: rc = real(sh, option, va_arg(ap, curl_unlock_function)); break;
        default: rc = real(sh, option, va_arg(ap, void*)); break;
    }
    va_end(ap);
    return rc;
}
