// "control_type" and "control_code" values of the JSON control messages exchanged
// between the HA server and the agent, in both directions.
#pragma once

// "control_type" of a request from the server.
enum B2CControlType {
    BC_CT_SERVICE = 1,
    BC_CT_STORAGE = 2,
    BC_CT_NIC = 3,
    BC_CT_CLIENT = 4,
};

// "control_code" under BC_CT_SERVICE.
enum B2CServiceControlCode {
    BC_SERVICE_START = 1,
    BC_SERVICE_STOP = 2,
    BC_SERVICE_CREATE_SCRIPT = 3,
    BC_SERVICE_QUERY_SDSSSTATUS = 4,
};

// "control_code" under BC_CT_CLIENT.
enum B2CClientControlCode {
    BC_CLIENT_REQUEST_INFO = 1,
    BC_CLIENT_CHECK_QDISK = 2,
    BC_CLIENT_QDISK_ADD_RES_INFO = 3,
    BC_CLIENT_QDISK_DEL_RES_INFO = 4,
    BC_CLIENT_UPDATE_TASK_INFO = 5,
    BC_CLIENT_DEL_TASK_INFO = 6,
    BC_CLIENT_MONITOR_TASK_RESOURCE = 7,
    BC_CLIENT_STOP_TASK_INFO = 8,
    BC_CLIENT_START_TASK_INFO = 9,
    BC_CLIENT_GET_TASK_INFO = 10,
    BC_CLIENT_UMOUNT_VOLUME = 11,
    BC_CLIENT_MOUNT_VOLUME = 12,
    BC_CLIENT_CHECK_VOLUME = 13,
};

// "control_type" of a message the agent initiates; its "control_code" is always 0.
// The handshake carries CB_CT_HEARTBEAT (1); CB_CT_HANDSHAKE is never sent.
enum C2BControlType {
    CB_CT_HANDSHAKE = 0,
    CB_CT_HEARTBEAT = 1,
    CB_CT_TASK_RESOURCE_ABNORMAL = 2,
    CB_CT_CLIENT_QDISK_ABNORMAL = 3,
};
