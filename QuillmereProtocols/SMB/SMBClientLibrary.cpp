// libsmbclient is loaded on the first SMB call, not when a program starts: it brings most of Samba
// with it (about 9 MiB resident before anything runs), which a process serving an SFTP, WebDAV or
// S3 mount never needs. The programs are linked against the entry points below instead of the
// library; each one finds the library's own on first use and forwards to it.
// A smbc_* function newly called anywhere needs its entry here: builds without sanitizers do not link
// the library, so a missing one fails their link.
#include <libsmbclient.h>

#include "Platform/LazyLibrary.hpp"

namespace {
constexpr qm::platform::LazyLibrary smbClient("libsmbclient.so.0");
}  // namespace

#define QM_SMBC_FORWARD(ret, name, params, args) QM_FORWARD_TO_LIBRARY(smbClient, ret, name, params, args)

QM_SMBC_FORWARD(SMBCCTX*, smbc_new_context, (void), ())
QM_SMBC_FORWARD(int, smbc_free_context, (SMBCCTX * c, int shutdown), (c, shutdown))
QM_SMBC_FORWARD(SMBCCTX*, smbc_init_context, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(void, smbc_setDebug, (SMBCCTX * c, int debug), (c, debug))
QM_SMBC_FORWARD(void, smbc_setLogCallback, (SMBCCTX * c, void* p, smbc_debug_callback_fn fn), (c, p, fn))
QM_SMBC_FORWARD(void, smbc_setTimeout, (SMBCCTX * c, int timeout), (c, timeout))
QM_SMBC_FORWARD(void, smbc_setOptionUserData, (SMBCCTX * c, void* data), (c, data))
QM_SMBC_FORWARD(void*, smbc_getOptionUserData, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(void, smbc_setOptionUseKerberos, (SMBCCTX * c, smbc_bool b), (c, b))
QM_SMBC_FORWARD(void, smbc_setOptionFallbackAfterKerberos, (SMBCCTX * c, smbc_bool b), (c, b))
QM_SMBC_FORWARD(void, smbc_setOptionNoAutoAnonymousLogin, (SMBCCTX * c, smbc_bool b), (c, b))
QM_SMBC_FORWARD(void, smbc_setOptionUseCCache, (SMBCCTX * c, smbc_bool b), (c, b))
QM_SMBC_FORWARD(void, smbc_setFunctionAuthDataWithContext, (SMBCCTX * c, smbc_get_auth_data_with_context_fn fn),
                (c, fn))
QM_SMBC_FORWARD(smbc_open_fn, smbc_getFunctionOpen, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_read_fn, smbc_getFunctionRead, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_write_fn, smbc_getFunctionWrite, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_lseek_fn, smbc_getFunctionLseek, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_close_fn, smbc_getFunctionClose, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_stat_fn, smbc_getFunctionStat, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_fstat_fn, smbc_getFunctionFstat, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_unlink_fn, smbc_getFunctionUnlink, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_rename_fn, smbc_getFunctionRename, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_mkdir_fn, smbc_getFunctionMkdir, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_utimes_fn, smbc_getFunctionUtimes, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_rmdir_fn, smbc_getFunctionRmdir, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_opendir_fn, smbc_getFunctionOpendir, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_readdir_fn, smbc_getFunctionReaddir, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_readdirplus_fn, smbc_getFunctionReaddirPlus, (SMBCCTX * c), (c))
QM_SMBC_FORWARD(smbc_closedir_fn, smbc_getFunctionClosedir, (SMBCCTX * c), (c))
