# Sourced by the scripts that serve the controller program a NetWare queue's
# job with nwpeer, once controllerRun.sh is: sets up the copy for the one
# file server FS1, whose print server PS1 logs in with password (set
# before), polled every second.
setKey ENABLE_NOVELL Yes
setKey NOVFSCNT 1
setKey 0NOVSERVER FS1
setKey 0NOVPSERVER0 PS1
setKey 0NOVPASSWD0 "$password"
setKey 0NOVPOLLINT 1
