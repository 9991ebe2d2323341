/*
 * Translates invitation commands to message ids and names, and back, through one table that the
 * three lookups scan from its first row, so an invitation is added by adding a row.
 */
#include <xamb/xambProtocol.h>

namespace xamb {

namespace {

struct Invitation {
  int command;
  uint16_t id;
  const char* name;
};

// Command 4 has no row, so InvitationIdOfCommand(4) gives 0, as it does for any unknown command.
constexpr Invitation kInvitations[] = {
    {0, CMD_CONF_INVITE, "CMD_CONF_INVITE"},
    {1, CMD_CONF_CANCEL_INVITE, "CMD_CONF_CANCEL_INVITE"},
    {2, CMD_CONF_ACCEPT, "CMD_CONF_ACCEPT"},
    {3, CMD_CONF_REJECT, "CMD_CONF_REJECT"},
    {5, CMD_CONF_TIMED_OUT, "CMD_CONF_TIMED_OUT"},
    {6, CMD_CONF_ABORT_INCOMING, "CMD_CONF_ABORT_INCOMING"},
    {7, CMD_CONF_ABORT_OUTGOING, "CMD_CONF_ABORT_OUTGOING"},
    {8, CMD_CONF_INVITE_FORCED, "CMD_CONF_INVITE_FORCED"},
};

}  // namespace

int InvitationCommandOfId(uint16_t id)
{
  for (const Invitation& i : kInvitations)
    if (i.id == id)
      return i.command;
  // Not 0, which is the command of CMD_CONF_INVITE.
  return -1;
}

uint16_t InvitationIdOfCommand(int command)
{
  for (const Invitation& i : kInvitations)
    if (i.command == command)
      return i.id;
  return 0;
}

const char* InvitationName(uint16_t id)
{
  for (const Invitation& i : kInvitations)
    if (i.id == id)
      return i.name;
  return "";
}

}  // namespace xamb
