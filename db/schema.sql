-- The device registry. Apply with the application database selected, e.g.
--   mariadb --host=... --user=... tarvixiot < db/schema.sql
-- Every statement is idempotent, so the file can be applied again at any time.
--
-- The application user needs SELECT, INSERT, UPDATE and DELETE on `devices`,
-- `accounts` and `revoked_tokens`.

CREATE TABLE IF NOT EXISTS devices (
  id          BINARY(16)   NOT NULL,
  name        VARCHAR(255) NOT NULL,
  description TEXT         NOT NULL,
  location    VARCHAR(255) NOT NULL,
  status_id   BIGINT       NOT NULL,
  created_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  -- The filters and orders of GET /devices: each page is one range scan of
  -- one of these in the listing's order, and each count one range of the
  -- filters. db/upgrade.sql adds them to an older table.
  KEY devices_status (status_id, id),
  KEY devices_location (location, id),
  KEY devices_location_status (location, status_id, id),
  KEY devices_name (name, id),
  KEY devices_status_name (status_id, name, id),
  KEY devices_location_name (location, name, id),
  KEY devices_created (created_at, id),
  KEY devices_status_created (status_id, created_at, id),
  KEY devices_location_created (location, created_at, id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The accounts that may sign in beside the configured one. Names and hashes
-- compare byte for byte. The generation moves whenever the role, the
-- password or the disabled flag changes: a token that carries an older one
-- is refused. The hash is libsodium's encoded Argon2id string, which holds
-- its own parameters.
CREATE TABLE IF NOT EXISTS accounts (
  name          VARCHAR(64)  CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  password_hash VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  role          VARCHAR(16)  CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  disabled      TINYINT      NOT NULL DEFAULT 0,
  generation    BIGINT       NOT NULL DEFAULT 1,
  created_at    DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at    DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Logged-out tokens, kept until their exp (seconds since 1970). Every
-- instance reads the rows past the last seq it has seen once a second.
CREATE TABLE IF NOT EXISTS revoked_tokens (
  seq        BIGINT   NOT NULL AUTO_INCREMENT,
  jti        CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  expires_at BIGINT   NOT NULL,
  PRIMARY KEY (seq),
  UNIQUE KEY revoked_tokens_jti (jti),
  KEY revoked_tokens_expires (expires_at)
) ENGINE = InnoDB;

-- UUID_TO_BIN and BIN_TO_UUID (without the swap flag) for servers that lack
-- them, such as MariaDB, for other tools that read and write the table (users
-- need EXECUTE on the database for them). The server itself binds and reads
-- the id as its 16 bytes, which are what UUID_TO_BIN makes of the id's text:
-- the bytes in the order of the text's hex digits. They behave like MySQL's built-ins: NULL gives NULL,
-- a malformed argument raises error 1411. Each is a single DETERMINISTIC
-- expression: the optimizer then folds UUID_TO_BIN(?) into a constant, so
-- `WHERE id = UUID_TO_BIN(?)` stays a primary-key lookup, and a per-row
-- BIN_TO_UUID costs no more than its string functions.
--
-- MySQL 8 ships both as native functions. There CREATE FUNCTION only warns
-- (1585, same name as a native function) and every unqualified call keeps
-- going to the native one, so the file applies unchanged and these stay unused.

-- Raises error 1411 with the given message. It is only ever called in a WHEN
-- condition: as a THEN value the server may evaluate it ahead of time while
-- reconciling the character sets of the branches.
DELIMITER //
CREATE FUNCTION IF NOT EXISTS uuid_value_error(message VARCHAR(128)) RETURNS INT
  DETERMINISTIC NO SQL
BEGIN
  SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1411, MESSAGE_TEXT = message;
  RETURN 0;
END//
DELIMITER ;

-- Accepts the 36-character form, the same in braces, and 32 bare hex digits.
-- The length check keeps the final "$" from letting a trailing line feed in.
CREATE FUNCTION IF NOT EXISTS UUID_TO_BIN(uuid VARCHAR(255)) RETURNS BINARY(16)
  DETERMINISTIC NO SQL
  RETURN CASE
    WHEN CHAR_LENGTH(uuid) IN (32, 36, 38) AND uuid REGEXP '^([[:xdigit:]]{8}-[[:xdigit:]]{4}-[[:xdigit:]]{4}-[[:xdigit:]]{4}-[[:xdigit:]]{12}|[{][[:xdigit:]]{8}-[[:xdigit:]]{4}-[[:xdigit:]]{4}-[[:xdigit:]]{4}-[[:xdigit:]]{12}[}]|[[:xdigit:]]{32})$'
      THEN UNHEX(REPLACE(REPLACE(REPLACE(uuid, '-', ''), '{', ''), '}', ''))
    WHEN uuid IS NULL
      THEN NULL
    WHEN uuid_value_error(CONCAT('Incorrect string value: ''', LEFT(uuid, 64),
                                 ''' for function uuid_to_bin'))
      THEN NULL
  END;

CREATE FUNCTION IF NOT EXISTS BIN_TO_UUID(bin VARBINARY(255)) RETURNS CHAR(36) CHARSET ascii
  DETERMINISTIC NO SQL
  RETURN CASE
    WHEN LENGTH(bin) = 16
      THEN LOWER(INSERT(INSERT(INSERT(INSERT(HEX(bin), 9, 0, '-'), 14, 0, '-'), 19, 0, '-'), 24, 0, '-'))
    WHEN bin IS NULL
      THEN NULL
    WHEN uuid_value_error(CONCAT('Incorrect string value: ''', LEFT(HEX(bin), 64),
                                 ''' for function bin_to_uuid'))
      THEN NULL
  END;
