# The SMTP client's send: the driver compare-send.sh times against curl, and
# the in-process wall time of one small message.
add_executable(send_driver send_driver.cpp)
target_link_libraries(send_driver PRIVATE mailagent_smtp)
add_executable(send_inprocess send_inprocess.cpp)
target_link_libraries(send_inprocess PRIVATE mailagent_smtp benchmark::benchmark)
