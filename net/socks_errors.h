#pragma once

#include <string>

#include "net/exceptions.h"

// Every failure of the proxy negotiation.
TALLYFEN_EXCEPTION(EIdSocksError, EIdException);

TALLYFEN_FIXED_EXCEPTION(EIdSocksRequestFailed, EIdSocksError, "Request rejected or failed.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError,
                         "Request rejected because SOCKS server cannot connect.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError,
                         "Request rejected because the client program and identd report different user-ids.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksUnknownError, EIdSocksError, "Unknown socks error.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerRespondError, EIdSocksError, "Socks server did not respond.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError, "Invalid socks authentication method.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksAuthError, EIdSocksError, "Authentication error to socks server.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError, "General SOCKS server failure.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError, "Connection not allowed by ruleset.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError, "Network unreachable.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError, "Host unreachable.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError, "Connection refused.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError, "TTL expired.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerCommandError, EIdSocksError, "Command not supported.");
TALLYFEN_FIXED_EXCEPTION(EIdSocksServerAddressError, EIdSocksError, "Address type not supported.");

// A setting too long for the request it must travel in. The message names the
// setting, never its value: a cut value would reach another host or log in as
// another user, so nothing is sent instead.
TALLYFEN_EXCEPTION(EIdSocksSettingTooLong, EIdSocksError);
