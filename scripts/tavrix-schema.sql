-- The Tavrix host tables that VIRN reads and writes, with the columns VIRN
-- uses plus a few of the host product's own so that statements meet a
-- realistic table. Used by the throwaway test server and the demo; a real
-- Tavrix installation brings its own tables.
--
-- Column types follow the host product's habits:
--   * tagente_estado.datos is text: the state table keeps whatever the agent
--     sent, so VIRN converts it to a number itself.
--   * tagente_datos.datos is a double: the history table holds numeric data only.
--   * Times are DATETIME (wall clock, no zone conversion by the server) next
--     to BIGINT epoch seconds in utimestamp.

CREATE TABLE tagente (
  id_agente INT UNSIGNED NOT NULL AUTO_INCREMENT,
  nombre VARCHAR(600) NOT NULL DEFAULT '',
  direccion VARCHAR(100) DEFAULT NULL,
  id_grupo INT UNSIGNED NOT NULL DEFAULT 0,
  disabled TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id_agente),
  KEY nombre (nombre(255))
) ENGINE=InnoDB;

CREATE TABLE tagente_modulo (
  id_agente_modulo INT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_agente INT UNSIGNED NOT NULL DEFAULT 0,
  id_tipo_modulo SMALLINT NOT NULL DEFAULT 0,
  descripcion TEXT,
  nombre TEXT NOT NULL,
  module_interval INT UNSIGNED DEFAULT 0,
  disabled TINYINT NOT NULL DEFAULT 0,
  virn_enabled TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id_agente_modulo),
  KEY agent (id_agente),
  KEY virn (virn_enabled, id_tipo_modulo)
) ENGINE=InnoDB;

CREATE TABLE tagente_estado (
  id_agente_estado INT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_agente_modulo INT UNSIGNED NOT NULL DEFAULT 0,
  datos TEXT,
  timestamp DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  estado INT NOT NULL DEFAULT 0,
  id_agente INT UNSIGNED NOT NULL DEFAULT 0,
  utimestamp BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id_agente_estado),
  UNIQUE KEY module (id_agente_modulo),
  KEY changed (utimestamp)
) ENGINE=InnoDB;

CREATE TABLE tagente_datos (
  id_agente_modulo INT UNSIGNED NOT NULL DEFAULT 0,
  datos DOUBLE DEFAULT NULL,
  utimestamp BIGINT NOT NULL DEFAULT 0,
  KEY module_time (id_agente_modulo, utimestamp)
) ENGINE=InnoDB;

CREATE TABLE tevento (
  id_evento BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_agente INT NOT NULL DEFAULT 0,
  id_usuario VARCHAR(100) NOT NULL DEFAULT '0',
  id_grupo INT NOT NULL DEFAULT 0,
  estado INT UNSIGNED NOT NULL DEFAULT 0,
  timestamp DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  evento TEXT,
  utimestamp BIGINT NOT NULL DEFAULT 0,
  event_type VARCHAR(50) NOT NULL DEFAULT 'unknown',
  id_agentmodule INT NOT NULL DEFAULT 0,
  criticity INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id_evento),
  KEY module (id_agentmodule),
  KEY changed (utimestamp)
) ENGINE=InnoDB;

CREATE TABLE tserver (
  id_server INT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(100) NOT NULL DEFAULT '',
  ip_address VARCHAR(100) NOT NULL DEFAULT '',
  status INT NOT NULL DEFAULT 0,
  laststart DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  keepalive DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  server_type TINYINT UNSIGNED NOT NULL DEFAULT 0,
  master INT NOT NULL DEFAULT 0,
  version VARCHAR(25) NOT NULL DEFAULT '',
  threads INT UNSIGNED NOT NULL DEFAULT 0,
  queued_modules INT UNSIGNED NOT NULL DEFAULT 0,
  server_keepalive INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id_server),
  KEY name_type (name, server_type)
) ENGINE=InnoDB;
