#include "QuillmereFileProvider/FileProviderExtensionDetail.hpp"

#include "Platform/FileProvider/FileProvider.hpp"
#include "QuillmereProtocols/SMB/SMBAdapter.hpp"

#include <cerrno>
#include <system_error>

namespace qm {

using fp::ErrorCode;
using fp::FileProviderError;

InvalidFilenameError::InvalidFilenameError(const std::string& name)
    : std::invalid_argument("not a usable file name: \"" + name + "\"") {}

int posixCodeForError(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        return e.posixCode();
    } catch (const QMAdapterError& e) {
        switch (e.kind()) {
            case QMAdapterError::Case::serverError:
                switch (e.code()) {
                    // The sign-in, not the request, was refused: a cause of its own, as it passes.
                    case 401: return EKEYREJECTED;
                    case 403: return EACCES;
                    case 404: return ENOENT;
                    case 400: return EINVAL;  // a name the server cannot hold
                    case 414: return ENAMETOOLONG;
                    case 423: return EROFS;
                    case 507: return EDQUOT;
                    default: return EIO;
                }
            case QMAdapterError::Case::timeout: return ETIMEDOUT;
            // The server cannot be reached: what a program shows is "Host is down".
            case QMAdapterError::Case::notConnected: return EHOSTDOWN;
            case QMAdapterError::Case::conflict: return EBUSY;
            case QMAdapterError::Case::notImplemented:
            case QMAdapterError::Case::unsupportedProtocol: return ENOTSUP;
            default: return EIO;
        }
    } catch (const SMBAdapterError& e) {
        switch (e.kind()) {
            case SMBAdapterError::Case::authenticationFailed: return EKEYREJECTED;
            case SMBAdapterError::Case::permissionDenied: return EACCES;
            case SMBAdapterError::Case::pathNotFound: return ENOENT;
            case SMBAdapterError::Case::uploadConflict: return EBUSY;
            case SMBAdapterError::Case::notImplemented: return ENOTSUP;
            case SMBAdapterError::Case::notConnected: return EHOSTDOWN;
            default: return EIO;
        }
    } catch (const InvalidFilenameError&) {
        return EINVAL;
    } catch (const std::system_error& e) {
        return e.code().value() ? e.code().value() : EIO;
    } catch (...) {
        return EIO;
    }
}

std::exception_ptr mapError(std::exception_ptr error) {
    auto fpError = [&error](ErrorCode c) {
        return std::make_exception_ptr(FileProviderError(c, error, posixCodeForError(error)));
    };
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError&) {
        return error;
    } catch (const QMAdapterError& e) {
        switch (e.kind()) {
            case QMAdapterError::Case::serverError:
                if (e.code() == 401 || e.code() == 403) return fpError(ErrorCode::notAuthenticated);
                if (e.code() == 404) return fpError(ErrorCode::noSuchItem);
                return fpError(ErrorCode::serverUnreachable);
            case QMAdapterError::Case::conflict: return fpError(ErrorCode::syncAnchorExpired);
            case QMAdapterError::Case::notConnected: return fpError(ErrorCode::notAuthenticated);
            default: return fpError(ErrorCode::serverUnreachable);
        }
    } catch (const SMBAdapterError& e) {
        switch (e.kind()) {
            case SMBAdapterError::Case::authenticationFailed:
            case SMBAdapterError::Case::notConnected: return fpError(ErrorCode::notAuthenticated);
            case SMBAdapterError::Case::pathNotFound: return fpError(ErrorCode::noSuchItem);
            case SMBAdapterError::Case::uploadConflict: return fpError(ErrorCode::syncAnchorExpired);
            default: return fpError(ErrorCode::serverUnreachable);
        }
    } catch (...) {
        return fpError(ErrorCode::serverUnreachable);
    }
}

bool extension_detail::mapsTo(const std::exception_ptr& error, ErrorCode code) {
    return fp::fileProviderErrorCode(mapError(error)) == code;
}

}  // namespace qm
