# The update feed's address: https://HOST/vellumo/version.json, or a whole address given by the
# build. Only https leaves the machine; plain http is allowed for a feed on the loopback address,
# which the tests serve. Anything else stops the configuration.
function(vellumo_update_url out host url)
  if(url STREQUAL "")
    if(NOT host MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
      message(FATAL_ERROR "VELLUMO_UPDATE_HOST '${host}' is not a host name")
    endif()
    set(url "https://${host}/vellumo/version.json")
  elseif(NOT url MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?/[^\" \\\\]*$"
         AND NOT url MATCHES "^http://(127\\.0\\.0\\.1|\\[::1\\])(:[0-9]+)?/[^\" \\\\]*$")
    message(FATAL_ERROR "VELLUMO_UPDATE_URL '${url}' must be https, or plain http on 127.0.0.1 or [::1]")
  endif()
  set(${out} "${url}" PARENT_SCOPE)
endfunction()
